// The module name that self-update's log records carry.
#pragma once

#include <string_view>

namespace arv::app_update {

inline constexpr std::string_view kUpdateLogTarget = "arvelune_desktop::app_update";

}  // namespace arv::app_update
