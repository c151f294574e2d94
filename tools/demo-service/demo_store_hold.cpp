#include "demo_store_hold.h"

#include <chrono>
#include <regex>
#include <string>

#include <sys/socket.h>

#include "fixtures/fake_upload.h"
#include "fixtures/sockets.h"

namespace arv::demo {

StoreHold::StoreHold(test::FakeService& service) : service_(service) {
  watcher_ = std::thread([this] { watch(); });
}

StoreHold::~StoreHold() {
  service_.stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

void StoreHold::hold(std::uint64_t after, int skip) {
  std::lock_guard lock(mutex_);
  service_.clear_faults();
  held_from_ = service_.requests().size();
  released_ = false;
  if (skip > 0) {
    test::Fault whole;  // no effect: the body is read and answered as usual
    whole.times = skip;
    service_.add_fault("PUT", test::FakeUpload::kStorePattern, whole);
  }
  test::Fault hold;
  hold.read_stall_after = after;
  service_.add_fault("PUT", test::FakeUpload::kStorePattern, hold);
}

int StoreHold::release() {
  int cut = 0;
  {
    std::lock_guard lock(mutex_);
    service_.clear_faults();
    cut = cut_held(held_from_);
    watched_ = held_from_;
    released_ = true;
  }
  wake_.notify_all();
  return cut;
}

void StoreHold::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || released_; });
    if (stopping_) return;
    const std::size_t next = watched_ + 1;
    lock.unlock();
    // Wakes on the next request; the limit only lets it see the end.
    service_.wait_for_requests(next, std::chrono::milliseconds(100));
    lock.lock();
    if (stopping_) return;
    if (released_) cut_held(watched_);
  }
}

int StoreHold::cut_held(std::size_t& from) {
  const std::regex store(test::FakeUpload::kStorePattern);
  const auto log = service_.requests();
  int cut = 0;
  for (std::size_t i = from; i < log.size(); ++i) {
    const auto& request = log[i];
    const auto length = request.header("Content-Length");
    if (request.method != "PUT" || !length || !std::regex_match(request.path, store)) continue;
    if (std::to_string(request.body.size()) == *length) continue;  // read whole: not held
    // The held answer waits for its peer to go; shutting the socket down reads as that.
    for (int fd : test::connected_sockets(service_.port(), request.remote_port)) {
      ::shutdown(fd, SHUT_RDWR);
      ++cut;
    }
  }
  from = log.size();
  return cut;
}

}  // namespace arv::demo
