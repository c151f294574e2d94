#include "app_update/auto_update.h"

#include "auth/token.h"
#include "support/log.h"

namespace arv::app_update {

void start_auto_update(AppHandle&) {
  const std::string base = auth::api_base_url();
  if (base != auth::PRODUCTION_API_URL) {
    log::info(kLogTarget, "Automatic updates off for this build ({})", base);
    return;
  }
  // The periodic check, download and install are not part of this build yet.
  log::info(kLogTarget, "The update task is not part of this build");
}

}  // namespace arv::app_update
