#include "commands/settings.h"

#include "commands/args.h"
#include "db/settings.h"
#include "hotfolder/darkroom.h"
#include "platform/paths.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<ordered_json> get_settings(AppHandle&, const json&, std::string_view) {
  auto settings = db::load_settings();
  if (!settings) return failf("Failed to load settings: {}", settings.error());
  return db::settings_to_json(*settings);
}

Status save(const db::AppSettings& settings) {
  // The hot-folder copy flattens completed batch folders; flat mode has none to copy.
  if (settings.flat_download_mode && settings.hot_folder_enabled)
    return fail("flat_download_mode and hot_folder_enabled are mutually exclusive");
  // A relative folder would be resolved against whatever the working folder happens to be. The
  // paths are compared as written: resolving them could hang this thread on an unreachable share,
  // and the copy checks the resolved forms again.
  if (!settings.download_folder.empty() && !platform::is_absolute_path(settings.download_folder))
    return fail("Download folder must be an absolute path");
  if (!settings.hot_folder_path.empty()) {
    if (auto refused =
            hotfolder::hot_folder_refusal(settings.hot_folder_path, settings.download_folder))
      return fail(std::move(*refused));
  }
  if (auto written = db::write_settings(settings); !written)
    return failf("Failed to save settings: {}", written.error());
  return ok();
}

Result<ordered_json> save_settings(AppHandle&, const json& args, std::string_view name) {
  auto settings = arg_with(args, name, "settings", db::settings_from_json);
  if (!settings) return fail(settings.error());
  return null_answer(save(*settings));
}

constexpr Command kCommands[] = {
    {"get_settings", get_settings, nullptr},
    {"save_settings", save_settings, nullptr},
};

}  // namespace

std::span<const Command> settings_commands() {
  return kCommands;
}

}  // namespace arv::commands
