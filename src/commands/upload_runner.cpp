/*
 * Fills in defaults for a session runner, then hands off to spawn_session_runner. An empty base
 * URL takes the configured API address, and a missing token source takes the shared one; values
 * the caller supplies are kept.
 */
#include "commands/upload_runner.h"

#include "commands/upload_client.h"
#include "config/base_url.h"

namespace arv::upload {

Status start_session_runner(AppHandle app, std::string session_id,
                            std::shared_ptr<UploadControl> control, RunnerOptions options) {
  if (options.base_url.empty()) options.base_url = config::api_base_url();
  if (!options.access_token) options.access_token = commands::upload_token_source();
  return spawn_session_runner(app, std::move(session_id), std::move(control), std::move(options));
}

}  // namespace arv::upload
