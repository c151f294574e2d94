#include "app/shutdown.h"

#include <thread>

#include "net/http_client.h"
#include "upload/registry.h"

namespace arv::app {
namespace {

// Waits until the running upload's runner has freed the slot, at most `limit`. Polls: the runner
// ends on the runtime's thread, and this thread has nothing else to do meanwhile.
void wait_for_upload_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (upload::active_upload_session_id() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

void stop_background_work(runtime::Runtime& runtime, std::chrono::milliseconds upload_wait) {
  // The runner needs the runtime and the HTTP engines to end its pass and record the pause.
  if (upload::active_upload_session_id() && upload::pause_active_upload())
    wait_for_upload_end(upload_wait);
  runtime.stop();
  net::stop_transfers();
}

}  // namespace arv::app
