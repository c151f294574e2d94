#include "app/shutdown.h"

#include "net/http_client.h"

namespace arv::app {

void stop_background_work(runtime::Runtime& runtime) {
  runtime.stop();
  net::stop_transfers();
}

}  // namespace arv::app
