// Start of the self-update task.
#pragma once

#include "platform/app_handle.h"

namespace arv::app_update {

inline constexpr std::string_view kLogTarget = "arvelune_desktop::app_update";

// Starts the background update task when the service base address is the production one, else
// logs that automatic updates are off. Returns at once; never fails.
void start_auto_update(AppHandle& app);

}  // namespace arv::app_update
