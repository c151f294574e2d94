/*
 * Tests the settings record as JSON and as a database row. settings_to_json writes every key in
 * field order, and settings_from_json fills the two optional keys with defaults. Missing required
 * keys, wrong types and integers outside i32 are refused with fixed messages. write_settings and
 * load_settings round-trip through a TestDatabase, and only upload_concurrency is clamped, only on
 * write.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/settings.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

using nlohmann::json;

// Every value except flatDownloadMode differs from the defaults written in the first test, so a
// default leaking through a read would show.
json full_settings() {
  return {{"downloadFolder", "/photos"}, {"maxConcurrent", 6},       {"autoSyncEnabled", false},
          {"syncIntervalMinutes", 30},   {"hotFolderEnabled", true}, {"hotFolderPath", "/hot"},
          {"flatDownloadMode", false},   {"language", "de"},         {"uploadConcurrency", 16}};
}

TEST(SettingsJson, WritesEveryKeyInFieldOrder) {
  // The dumped text is compared rather than a parsed value, so the key order is checked too; a
  // plain nlohmann::json object would sort its keys alphabetically.
  EXPECT_EQ(db::settings_to_json(db::AppSettings{}).dump(),
            R"({"downloadFolder":"","maxConcurrent":4,"autoSyncEnabled":true,)"
            R"("syncIntervalMinutes":15,"hotFolderEnabled":false,"hotFolderPath":"",)"
            R"("flatDownloadMode":false,"language":"fr","uploadConcurrency":8})");
}

TEST(SettingsJson, ReadsTheRecordWithTwoOptionalKeysAndIgnoresUnknownOnes) {
  auto read = db::settings_from_json(full_settings());
  ASSERT_TRUE(read) << read.error();
  // Converting to json makes the comparison ignore key order: a full record reads and writes back
  // unchanged.
  EXPECT_EQ(json(db::settings_to_json(*read)), full_settings());

  json partial = full_settings();
  partial.erase("flatDownloadMode");
  partial.erase("uploadConcurrency");
  partial["somethingNew"] = {1, 2};
  // Without flatDownloadMode and uploadConcurrency the read still succeeds, with false and 8, and
  // the unknown key holding an array is skipped.
  auto defaults = db::settings_from_json(partial);
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_FALSE(defaults->flat_download_mode);
  EXPECT_EQ(defaults->upload_concurrency, 8);
}

TEST(SettingsJson, RefusesMissingKeysWrongTypesAndOutOfRangeIntegers) {
  struct Case {
    const char* key;
    json value;  // null json with `remove` set: the key is taken out
    bool remove;
    const char* message;
  };
  // 3000000000 is above the i32 maximum of 2147483647, so it is an invalid value, while "4" and
  // 2.5 are invalid types. A null on the optional flatDownloadMode is still refused: optional
  // means the key may be absent, not null.
  const Case cases[] = {
      {"language", nullptr, true, "missing field `language`"},
      {"downloadFolder", nullptr, true, "missing field `downloadFolder`"},
      {"maxConcurrent", "4", false, "invalid type: string \"4\", expected i32"},
      {"maxConcurrent", 2.5, false, "invalid type: floating point `2.5`, expected i32"},
      {"maxConcurrent", 3000000000LL, false, "invalid value: integer `3000000000`, expected i32"},
      {"autoSyncEnabled", nullptr, false, "invalid type: null, expected a boolean"},
      {"flatDownloadMode", nullptr, false, "invalid type: null, expected a boolean"},
      {"uploadConcurrency", "8", false, "invalid type: string \"8\", expected i32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    json input = full_settings();
    if (c.remove)
      input.erase(c.key);
    else
      input[c.key] = c.value;
    auto read = db::settings_from_json(input);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.message);
  }
  EXPECT_EQ(db::settings_from_json(json::array()).error(),
            "invalid type: sequence, expected struct AppSettings");
}

TEST(SettingsRow, LoadsAsStoredAndClampsOnlyUploadConcurrencyOnWrite) {
  test::TestDatabase database;
  EXPECT_EQ(db::load_settings().value(), db::AppSettings{});

  db::AppSettings s = db::settings_from_json(full_settings()).value();
  s.max_concurrent = -3;  // stored unchanged
  ASSERT_TRUE(db::write_settings(s));
  EXPECT_EQ(db::load_settings().value(), s);

  // Clamped into 1..32: 0 and -5 store 1, 33 and 1000 store 32, and 1, 2 and 32 are kept as given.
  for (auto [given, stored] :
       {std::pair{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {32, 32}, {33, 32}, {1000, 32}}) {
    s.upload_concurrency = given;
    ASSERT_TRUE(db::write_settings(s));
    EXPECT_EQ(db::load_settings()->upload_concurrency, stored) << given;
  }

  // Rows written by hand are answered as they are: nothing clamped, no rule applied.
  auto conn = database.raw();
  ASSERT_TRUE(
      conn.exec("UPDATE settings SET upload_concurrency = 0, flat_download_mode = 1, "
                "hot_folder_enabled = 7"));
  // The 7 in hot_folder_enabled reads as true and the 0 in upload_concurrency comes back as 0: the
  // clamp exists only on the write path.
  auto loaded = db::load_settings().value();
  EXPECT_EQ(loaded.upload_concurrency, 0);
  EXPECT_TRUE(loaded.flat_download_mode);
  EXPECT_TRUE(loaded.hot_folder_enabled);
}

TEST(SettingsRow, ColumnOfAnUnexpectedTypeFailsTheRead) {
  test::TestDatabase database;
  auto conn = database.raw();
  ASSERT_TRUE(conn.exec("UPDATE settings SET max_concurrent = 'four'"));
  EXPECT_EQ(db::load_settings().error(),
            "Invalid column type Text at index: 1, name: max_concurrent");
  // 4294967296 is 2^32, outside i32, so the read fails with a range error rather than a type
  // error.
  ASSERT_TRUE(conn.exec("UPDATE settings SET max_concurrent = 4294967296"));
  EXPECT_EQ(db::load_settings().error(),
            "Integer 4294967296 is out of range at index 1, name: max_concurrent");
}

}  // namespace
}  // namespace arv
