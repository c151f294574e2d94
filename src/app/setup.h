// The start-up hook: data folder, database, reconcile of what an earlier process left running,
// the window title of non-production builds, the tray menu and the update task.
#pragma once

#include <optional>

#include "app/dispatch.h"
#include "app_update/auto_update.h"
#include "support/result.h"

namespace arv::app {

inline constexpr std::string_view kDatabaseFile = "arvelune.db";

// Run once on the main thread, after window main exists. An error stops the program. `update`
// replaces the build's update settings (the loopback harness); none: the build's.
Status setup_app(AppHandle& app, std::optional<app_update::UpdateEndpoint> update = std::nullopt);

}  // namespace arv::app
