/*
 * Tests the get_settings and save_settings commands through the command harness against a test
 * database. settings_arg builds a full settings argument and applies overrides, where kRemove
 * deletes a key instead of setting it. The fixture's get returns ordered JSON, and save returns
 * the raw call result. The tests check defaults and their key order, the save-and-load round trip,
 * clamping of uploadConcurrency, defaults for absent optional keys, and the folder and mode rules.
 * They also check argument and database errors, and confirm that every refused save leaves the
 * stored settings as they were.
 */
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/settings.h"
#include "fixtures/command_harness.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

using nlohmann::json;

// Several base values differ from the defaults (folder, maxConcurrent, autoSyncEnabled, interval,
// language, uploadConcurrency), so a save that took effect shows up in get.
json settings_arg(json overrides = json::object()) {
  json s = {{"downloadFolder", "/photos"}, {"maxConcurrent", 6},        {"autoSyncEnabled", false},
            {"syncIntervalMinutes", 30},   {"hotFolderEnabled", false}, {"hotFolderPath", "/hot"},
            {"flatDownloadMode", false},   {"language", "en"},          {"uploadConcurrency", 16}};
  // An override replaces or adds a key. A discarded value instead removes the key, so a test can
  // send settings that lack it.
  for (auto& [key, value] : overrides.items()) {
    if (value.is_discarded())
      s.erase(key);
    else
      s[key] = value;
  }
  return s;
}

// Marks a key to be removed from settings_arg.
const json kRemove = json(json::value_t::discarded);

class SettingsCommands : public ::testing::Test {
 protected:
  // Ordered JSON keeps the stored key order, so dump comparisons also check that order.
  nlohmann::ordered_json get() { return h.ok_value(h.call("get_settings")); }
  test::CallResult save(json settings) { return h.call("save_settings", {{"settings", settings}}); }

  test::TestDatabase database;
  test::CommandHarness h;
};

TEST_F(SettingsCommands, NewDatabaseAnswersTheDefaultsInKeyOrder) {
  // An exact dump, so both the default values and their key order are fixed.
  EXPECT_EQ(get().dump(), R"({"downloadFolder":"","maxConcurrent":4,"autoSyncEnabled":true,)"
                          R"("syncIntervalMinutes":15,"hotFolderEnabled":false,"hotFolderPath":"",)"
                          R"("flatDownloadMode":false,"language":"fr","uploadConcurrency":8})");
}

TEST_F(SettingsCommands, SavedSettingsComeBackAsSaved) {
  auto saved = save(settings_arg({{"language", "de"}}));
  EXPECT_EQ(h.ok_value(saved), nullptr);
  // Converting to plain json lets the comparison with settings_arg ignore key order.
  EXPECT_EQ(json(get()), settings_arg({{"language", "de"}}));
}

TEST_F(SettingsCommands, UploadConcurrencyIsStoredWithin1To32) {
  // Values below 1 are stored as 1 and values above 32 as 32. The save itself still succeeds.
  for (auto [given, stored] : {std::pair{0, 1}, {-5, 1}, {1, 1}, {32, 32}, {33, 32}, {1000, 32}}) {
    SCOPED_TRACE(given);
    ASSERT_EQ(h.ok_value(save(settings_arg({{"uploadConcurrency", given}}))), nullptr);
    EXPECT_EQ(get()["uploadConcurrency"], stored);
  }
}

TEST_F(SettingsCommands, AbsentOptionalKeysStoreTheirDefaults) {
  // Non-default values are stored first, so the next save shows whether absent keys fall back to
  // their defaults or keep what was stored.
  ASSERT_TRUE(
      h.ok_value(save(settings_arg({{"flatDownloadMode", true}, {"uploadConcurrency", 20}})))
          .is_null());
  // Leaving out flatDownloadMode and uploadConcurrency stores false and 8, not the earlier true
  // and 20. An unknown key is accepted and never stored.
  ASSERT_TRUE(h.ok_value(save(settings_arg({{"flatDownloadMode", kRemove},
                                            {"uploadConcurrency", kRemove},
                                            {"notASetting", "ignored"}})))
                  .is_null());
  auto stored = get();
  EXPECT_EQ(stored["flatDownloadMode"], false);
  EXPECT_EQ(stored["uploadConcurrency"], 8);
  EXPECT_FALSE(stored.contains("notASetting"));
}

TEST_F(SettingsCommands, FlatModeAndHotFolderExcludeEachOther) {
  ASSERT_TRUE(h.ok_value(save(settings_arg())).is_null());
  // A snapshot to prove that the refused save changed nothing.
  const auto before = get();
  auto both = save(settings_arg({{"flatDownloadMode", true}, {"hotFolderEnabled", true}}));
  EXPECT_EQ(h.error_text(both), "flat_download_mode and hot_folder_enabled are mutually exclusive");
  EXPECT_EQ(get(), before);

  // Either flag on its own is accepted.
  EXPECT_TRUE(h.ok_value(save(settings_arg({{"flatDownloadMode", true}}))).is_null());
  EXPECT_TRUE(h.ok_value(save(settings_arg({{"hotFolderEnabled", true}}))).is_null());
  // An enabled hot folder without a path is accepted (the copy then simply does not run).
  EXPECT_TRUE(h.ok_value(save(settings_arg({{"hotFolderEnabled", true}, {"hotFolderPath", ""}})))
                  .is_null());
}

TEST_F(SettingsCommands, RelativeFoldersAndAHotFolderOverlappingTheDownloadFolderAreRefused) {
  ASSERT_TRUE(h.ok_value(save(settings_arg())).is_null());
  const auto before = get();
  const std::string overlap =
      "Hot folder must not be the download folder, lie inside it or contain it";
  struct Case {
    json overrides;
    std::string error;  // empty: accepted
  };
  // Relative paths are refused whether or not the hot folder is enabled. Overlap is checked even
  // when the hot folder is disabled. A trailing slash, a path that resolves back through "..", and
  // "/" (which contains everything) all count as overlap, as does a download folder inside the hot
  // folder. "/photos-hot" only shares a prefix with "/photos", so it is accepted. An empty
  // download folder or hot folder path skips the overlap check.
  const std::vector<Case> cases = {
      {{{"downloadFolder", "photos"}}, "Download folder must be an absolute path"},
      {{{"hotFolderPath", "hot"}}, "Hot folder must be an absolute path"},
      {{{"hotFolderPath", "./hot"}, {"hotFolderEnabled", true}},
       "Hot folder must be an absolute path"},
      {{{"hotFolderPath", "/photos"}}, overlap},
      {{{"hotFolderPath", "/photos/"}, {"hotFolderEnabled", true}}, overlap},
      {{{"hotFolderPath", "/photos/lab/hot"}}, overlap},
      {{{"hotFolderPath", "/photos/x/../../photos"}}, overlap},
      {{{"hotFolderPath", "/"}}, overlap},
      {{{"downloadFolder", "/hot/photos"}}, overlap},
      // Accepted: beside the download folder, a name that only begins like it, no download folder.
      {{{"hotFolderPath", "/photos-hot"}, {"hotFolderEnabled", true}}, ""},
      {{{"downloadFolder", ""}, {"hotFolderPath", "/anywhere"}}, ""},
      {{{"hotFolderPath", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides.dump());
    auto saved = save(settings_arg(c.overrides));
    if (c.error.empty()) {
      EXPECT_TRUE(h.ok_value(saved).is_null());
      // Restores the base settings after an accepted case, so later refused cases still match
      // before.
      ASSERT_TRUE(h.ok_value(save(settings_arg())).is_null());
    } else {
      EXPECT_EQ(h.error_text(saved), c.error);
      EXPECT_EQ(get(), before);
    }
  }
}

TEST_F(SettingsCommands, RefusedArgumentStoresNothing) {
  const auto before = get();
  // Argument parsing refuses a missing required field, so nothing reaches storage.
  auto result = save(settings_arg({{"language", kRemove}}));
  EXPECT_EQ(h.error_text(result),
            "invalid args `settings` for command `save_settings`: missing field `language`");
  // A string is not converted to an integer.
  result = save(settings_arg({{"maxConcurrent", "4"}}));
  EXPECT_EQ(h.error_text(result),
            "invalid args `settings` for command `save_settings`: invalid type: string \"4\", "
            "expected i32");
  EXPECT_EQ(get(), before);
}

TEST_F(SettingsCommands, DatabaseFailuresCarryTheCommandsPrefix) {
  // With no database, each command's prefix is followed by "Database not initialized".
  db::testing::reset_database();
  EXPECT_EQ(h.error_text(h.call("get_settings")),
            "Failed to load settings: Database not initialized");
  EXPECT_EQ(h.error_text(save(settings_arg())),
            "Failed to save settings: Database not initialized");

  // Reopens the same file, then empties the settings table so that loading finds no row.
  ASSERT_TRUE(db::init_database(database.file()));
  auto conn = database.raw();
  ASSERT_TRUE(conn.exec("DELETE FROM settings"));
  EXPECT_EQ(h.error_text(h.call("get_settings")),
            "Failed to load settings: Query returned no rows");
}

}  // namespace
}  // namespace arv
