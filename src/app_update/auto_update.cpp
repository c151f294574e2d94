#include "app_update/auto_update.h"

#include "config/base_url.h"
#include "support/log.h"

namespace arv::app_update {

void start_auto_update(app::AppHandle&, UpdateEndpoint endpoint) {
  if (endpoint.base_url != config::PRODUCTION_API_URL) {
    log::info(kLogTarget, "Automatic updates off for this build ({})", endpoint.base_url);
    return;
  }
  // The periodic check, download and install are not part of this build yet.
  log::info(kLogTarget, "The update task is not part of this build");
}

}  // namespace arv::app_update
