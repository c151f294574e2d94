/*
 * Turns the build's update constants into the settings the update task runs with, and starts that
 * task on the runtime's executor, but only for the production base address. build_update_endpoint
 * fills an endpoint from the build constants, and with_manifest_origin moves both manifest
 * addresses onto another origin. start_auto_update moves the endpoint's fields into the task
 * settings and spawns the loop.
 */
#include "app_update/auto_update.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "app_update/log_target.h"
#include "app_update/task.h"
#include "arvelune/build_config.h"
#include "config/base_url.h"
#include "runtime/runtime.h"
#include "support/log.h"

namespace arv::app_update {
namespace {

// The path of an absolute address: from the first "/" after "scheme://host".
std::string_view path_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path = url.find('/', scheme_end + 3);
  return path == std::string_view::npos ? std::string_view() : url.substr(path);
}

}  // namespace

UpdateEndpoint build_update_endpoint(std::string base_url) {
  UpdateEndpoint endpoint;
  endpoint.base_url = std::move(base_url);
  endpoint.manifest_url = std::string(build::kUpdateEndpoint);
  endpoint.test_manifest_url = std::string(build::kUpdateTestEndpoint);
  endpoint.public_key = std::string(build::kUpdatePublicKey);
  return endpoint;
}

UpdateEndpoint with_manifest_origin(UpdateEndpoint endpoint, std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  endpoint.manifest_url = std::string(origin) + std::string(path_of(endpoint.manifest_url));
  endpoint.test_manifest_url =
      std::string(origin) + std::string(path_of(endpoint.test_manifest_url));
  return endpoint;
}

void start_auto_update(AppHandle& app, UpdateEndpoint endpoint) {
  if (endpoint.base_url != config::PRODUCTION_API_URL) {
    log::info(kUpdateLogTarget, "Automatic updates off for this build ({})", endpoint.base_url);
    return;
  }
  UpdateTaskSettings settings = build_update_settings();
  settings.stable_manifest_url = std::move(endpoint.manifest_url);
  settings.test_manifest_url = std::move(endpoint.test_manifest_url);
  settings.public_key = std::move(endpoint.public_key);
  // A scale of exactly 1.0 keeps the build's timings as they are; any other factor scales them.
  if (endpoint.time_scale != 1.0) settings.timings = settings.timings.scaled(endpoint.time_scale);
  // Detached: nothing waits for it; it ends with the process (or the runtime at shutdown).
  boost::asio::co_spawn(app.runtime.executor(), run_auto_update_loop(app, std::move(settings)),
                        [](std::exception_ptr) {});
}

}  // namespace arv::app_update
