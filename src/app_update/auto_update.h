// Start of the self-update task, with the addresses start-up hands it.
#pragma once

#include <string>

#include "app/dispatch.h"

namespace arv::app_update {

inline constexpr std::string_view kLogTarget = "arvelune_desktop::app_update";

// Where the update task looks: the service base address of this build and the update manifests.
struct UpdateEndpoint {
  std::string base_url;
  std::string manifest_url;       // the release channel
  std::string test_manifest_url;  // ARVELUNE_UPDATE_CHANNEL=test
};

// Starts the background update task when `endpoint.base_url` is the production one, else logs
// that automatic updates are off. Returns at once; never fails.
void start_auto_update(app::AppHandle& app, UpdateEndpoint endpoint);

}  // namespace arv::app_update
