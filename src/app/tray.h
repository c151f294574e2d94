// The tray menu the start-up hook builds, and what its items do.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell.h"

namespace arv::app {

inline constexpr std::string_view kTrayTooltip = "Arvelune Desktop";

// The four items, French whatever the language setting, and the tooltip; selections go to
// handle_tray_menu_event.
platform::TrayMenu make_tray_menu(platform::Shell& shell);

// "open" shows window main, then focuses it; "quit" ends the program with exit code 0; every
// other id does nothing.
void handle_tray_menu_event(platform::Shell& shell, const std::string& id);

}  // namespace arv::app
