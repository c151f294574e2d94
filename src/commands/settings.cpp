#include "commands/settings.h"

namespace arv::commands {

Result<db::AppSettings> get_settings() {
  auto settings = db::load_settings();
  if (!settings) return failf("Failed to load settings: {}", settings.error());
  return settings;
}

Status save_settings(const db::AppSettings& settings) {
  // The hot-folder copy flattens completed batch folders; flat mode has none to copy.
  if (settings.flat_download_mode && settings.hot_folder_enabled)
    return fail("flat_download_mode and hot_folder_enabled are mutually exclusive");
  if (auto written = db::write_settings(settings); !written)
    return failf("Failed to save settings: {}", written.error());
  return ok();
}

}  // namespace arv::commands
