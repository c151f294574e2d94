// The start-up hook: data folder, database, reconcile of what an earlier process left running,
// the window title of non-production builds, the tray menu and the update task.
#pragma once

#include "app/dispatch.h"
#include "support/result.h"

namespace arv::app {

inline constexpr std::string_view kDatabaseFile = "arvelune.db";

// Run once on the main thread, after window main exists. An error stops the program.
Status setup_app(AppHandle& app);

}  // namespace arv::app
