/*
 * Brings the main window back when a later launch is handed over, focusing it or restoring it
 * depending on whether a notification area exists.
 */
#include "app/second_instance.h"

#include "config/app_config.h"

namespace arv::app {

void on_second_instance(platform::Shell& shell, const std::vector<std::string>&,
                        const std::string&) {
  const std::string main(config::kMainWindow);
  // Nothing happens when the main window is gone. The focus and restore results are discarded.
  if (!shell.has_window(main)) return;
  if (shell.has_system_tray())
    (void)shell.focus_window(main);
  else
    (void)shell.restore_window(main);
}

}  // namespace arv::app
