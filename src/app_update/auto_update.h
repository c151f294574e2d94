// Start of the self-update task, with what start-up hands it: the service base address of this
// process (the task runs only for the production one), the two manifest addresses, the update
// public key and a factor on every time constant (1 for the program; the loopback harness passes
// its own values).
//
// Threads: start_auto_update runs on the main thread, once per process, and returns at once; the
// task then runs detached on the runtime (see app_update/task.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace arv::app_update {

struct UpdateEndpoint {
  std::string base_url;
  std::string manifest_url;       // the release channel
  std::string test_manifest_url;  // ARVELUNE_UPDATE_CHANNEL=test
  std::string public_key;         // Base64 of a minisign public key file
  double time_scale = 1.0;        // every update time constant is multiplied by it
};

// The build's settings with `base_url` as the service base address.
UpdateEndpoint build_update_endpoint(std::string base_url);

// `endpoint` with both manifest addresses moved to the origin `origin` (scheme, host and port,
// no path), their paths kept.
UpdateEndpoint with_manifest_origin(UpdateEndpoint endpoint, std::string_view origin);

// Starts the background update task when `endpoint.base_url` is the production one, else logs
// that automatic updates are off. Returns at once; never fails.
void start_auto_update(AppHandle& app, UpdateEndpoint endpoint);

}  // namespace arv::app_update
