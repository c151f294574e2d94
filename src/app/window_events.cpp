#include "app/window_events.h"

#include "db/settings.h"
#include "upload/registry.h"

namespace arv::app {

bool handle_window_event(platform::Shell& shell, const std::string& label, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return false;
  // No session running: the window closes and the program ends. A broken registry may hide a
  // running session, so it keeps the program alive as a running one would.
  if (!upload::upload_may_be_running()) return false;

  if (shell.has_system_tray())
    (void)shell.hide_window(label);
  else
    (void)shell.minimize_window(label);
  // The registry's lock is released by now; the settings take the database's only.
  auto settings = db::load_settings();
  const bool english = settings && settings->language == "en";
  (void)shell.notify(std::string(kCloseNoticeTitle),
                     std::string(english ? kCloseNoticeEn : kCloseNoticeFr));
  return true;
}

}  // namespace arv::app
