// Settings commands: the user's settings row as the page reads and saves it.
#pragma once

#include "db/settings.h"
#include "support/result.h"

namespace arv::commands {

// "Failed to load settings: {}" on a database failure.
Result<db::AppSettings> get_settings();
// Refuses flat mode together with the hot folder; "Failed to save settings: {}" on a database
// failure.
Status save_settings(const db::AppSettings& settings);

}  // namespace arv::commands
