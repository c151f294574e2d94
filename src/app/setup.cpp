#include "app/setup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/tray.h"
#include "app_update/auto_update.h"
#include "config/app_config.h"
#include "config/base_url.h"
#include "db/database.h"
#include "db/history.h"
#include "db/uploads.h"
#include "platform/log_file.h"
#include "platform/shell.h"
#include "support/log.h"

namespace arv::app {

Status setup_app(AppHandle& app, std::optional<app_update::UpdateEndpoint> update) {
  platform::Shell& shell = app.shell;

  // 1. The data folder. Not resolvable: the program stops at once.
  auto data_dir = shell.app_data_dir();
  if (!data_dir) {
    std::fputs("Failed to resolve app data dir\n", stderr);
    shell.exit(101);
    return ok();
  }

  // 2. Created with every missing parent.
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return fail(ec.message());

  // Log records go to a bounded file there from now on, so the cause of a failure reaches
  // support. Without it the program still runs; records then go nowhere.
  if (auto file = platform::LogFile::open(*data_dir))
    log::set_file_sink([file = *file](const log::Record& r) { file->write(r); });
  else
    std::fprintf(stderr, "%s\n", file.error().c_str());

  // 3. The database, created or migrated.
  if (auto db = db::init_database(*data_dir / std::string(kDatabaseFile)); !db)
    return failf("Failed to initialize database: {}", db.error());

  // 4. and 5. What an earlier process left running is interrupted; failures are only logged.
  if (auto stale = db::interrupt_stale_downloads(); !stale)
    log::warn(log::kApp, "History orphan reconcile failed: {}", stale.error());
  else if (*stale > 0)
    log::warn(log::kApp, "Marked {} stale download(s) as interrupted", *stale);
  if (auto orphans = db::reconcile_orphan_uploads(std::nullopt); !orphans)
    log::warn(log::kApp, "Upload orphan reconcile failed: {}", orphans.error());
  else if (*orphans > 0)
    log::warn(log::kApp, "Marked {} unfinished upload(s) as interrupted", *orphans);

  // 6. Builds on another service than production say so in the title.
  const std::string main(config::kMainWindow);
  const std::string base = config::api_base_url();
  if (base != config::PRODUCTION_API_URL && shell.has_window(main))
    (void)shell.set_window_title(main, "Arvelune Desktop — " + base);

  // 7. and 8. The tray entry with the menu.
  if (auto tray = shell.set_tray_menu(make_tray_menu(shell)); !tray) return fail(tray.error());

  // 9. The update task, for production builds only.
  app_update::start_auto_update(
      app, update ? std::move(*update) : app_update::build_update_endpoint(base));

  log::info(log::kApp, "Arvelune Desktop initialized");
  return ok();
}

}  // namespace arv::app
