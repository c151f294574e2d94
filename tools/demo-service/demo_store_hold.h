// Holding the demo object store part-way through the bodies it reads (hold-store) and ending what
// was held (release-store), so that a test stops an upload at a known point and lets it go again.
//
// A held body is recorded by the service only once it has reached its mark; a body the hold
// caught that is still short of it at the release reaches it later and would then be held with
// nobody left to release it. So, besides cutting at the release what is held then, a watcher cuts
// every body that reaches its mark while nothing is held: a body of a released hold. A body that
// reaches its mark only after the next hold-store counts as held by that one.
//
// Threads: hold() and release() run on the service's handler threads, the watcher on a thread of
// its own. Cutting a connection closes it; the client sees a failed transfer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fixtures/fake_service.h"

namespace arv::demo {

class StoreHold {
 public:
  explicit StoreHold(test::FakeService& service);
  // Stops the service first (its routes call this object), then the watcher.
  ~StoreHold();
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;

  // From now on the store reads `skip` bodies whole, and each later one only up to `after` bytes,
  // then holds it. Ends any other fault of the store (slow-store).
  void hold(std::uint64_t after, int skip);
  // Holds no more and cuts every body held since hold(); answers the connections cut now (a
  // body still short of its mark is cut when it reaches it).
  int release();

 private:
  void watch();
  // Cuts the store bodies cut short at their mark among the requests [from, end) of the log;
  // answers how many connections it closed and sets `from` to the end. Under mutex_.
  int cut_held(std::size_t& from);

  test::FakeService& service_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the watcher: a release, or the end
  bool stopping_ = false;
  bool released_ = false;      // released, and not held again since
  std::size_t held_from_ = 0;  // the log's length at the last hold()
  std::size_t watched_ = 0;    // requests of the log looked at since the release
  std::thread watcher_;
};

}  // namespace arv::demo
