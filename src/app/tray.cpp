/*
 * Builds the tray menu, whose selection callback hands each chosen id, with the shell, to
 * handle_tray_menu_event.
 */
#include "app/tray.h"

#include "config/app_config.h"

namespace arv::app {

platform::TrayMenu make_tray_menu(platform::Shell& shell) {
  platform::TrayMenu menu;
  menu.tooltip = std::string(kTrayTooltip);
  menu.items = {{"open", "Ouvrir Arvelune"},
                {"sync", "Synchroniser"},
                {"settings", "Paramètres"},
                {"quit", "Quitter"}};
  // Captures the shell by reference, so the shell must outlive the menu and its callback.
  menu.on_select = [&shell](const std::string& id) { handle_tray_menu_event(shell, id); };
  return menu;
}

void handle_tray_menu_event(platform::Shell& shell, const std::string& id) {
  const std::string main(config::kMainWindow);
  if (id == "open") {
    // Without window main, "open" returns quietly instead of failing.
    if (!shell.has_window(main)) return;
    (void)shell.show_window(main);
    (void)shell.focus_window(main);
  } else if (id == "quit") {
    shell.exit(0);
  }
  // "sync", "settings" and anything else: nothing.
}

}  // namespace arv::app
