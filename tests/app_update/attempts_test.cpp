/*
 * Tests the small JSON record of update attempts. read_update_attempts parses it strictly, and
 * write_update_attempts writes it under a fixed temporary name before renaming it into place.
 * record_update_attempt raises or restarts the count for a version, and restore_update_attempts
 * puts an earlier record back. load_update_attempts accepts damaged content by logging a warning
 * and counting from zero. The tests expect each error string to begin with the path it concerns
 * and a colon, and they compare names() with only_record to show that no temporary file outlives a
 * write.
 */
#include "app_update/attempts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fake_shell.h"
#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace arv::app_update {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own temporary directory, with the record's path inside it; the record itself
// does not exist until a test creates it.
struct AttemptsFile : ::testing::Test {
  test::TempDir dir;
  fs::path path = dir / "update-attempts.json";

  // A write leaves no temporary file behind.
  std::vector<std::string> names() const { return test::names_in(dir.path()); }
  // After a successful write, names() must equal exactly this one entry, so a leftover
  // "update-attempts.json.tmp" would fail the comparison.
  const std::vector<std::string> only_record{"update-attempts.json"};
};

// The accepted forms are keys in any order, JSON whitespace including CR and LF, unknown keys of
// any type skipped, and a two-element array in field order. JSON escapes are decoded into UTF-8
// bytes, and a count up to 4294967295, the u32 maximum, is accepted. An empty version with count 0
// equals the default Attempts{}.
TEST_F(AttemptsFile, TheWiderAcceptedFormReads) {
  struct Case {
    std::string text;
    Attempts record;
  };
  const Case cases[] = {
      {R"({"version":"0.8.0","count":1})", {"0.8.0", 1}},
      {R"({"count":2,"version":"0.8.0"})", {"0.8.0", 2}},
      {" \t\r\n{ \"version\" : \"0.8.0\" ,\r\n \"count\" : 0 }\n\n ", {"0.8.0", 0}},
      {R"({"note":{"a":[1,2.5,null]},"version":"v1","count":4294967295,"x":-3})",
       {"v1", 4294967295u}},
      {R"(["0.8.0-beta.1", 2])", {"0.8.0-beta.1", 2}},
      {R"({"version":"say \"hi\"\n\u00e9","count":1})", {"say \"hi\"\n\xC3\xA9", 1}},
      {R"({"version":"","count":0})", {}},
  };
  for (const auto& c : cases) {
    test::write_file(path, c.text);
    auto read = read_update_attempts(path);
    // ASSERT rather than EXPECT, so a failed read stops the test before *read is dereferenced
    // below.
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.record) << c.text;
  }
}

// Each rejected text must give an error that starts with the path and contains the parser's
// message. The floats 2.0 and 1e0 are refused even though their values are whole, and 4294967296
// is one past the u32 range. Trailing content after the object, and input that is empty or only
// whitespace, are refused as well.
TEST_F(AttemptsFile, ContentOutsideTheFormFailsWithThePathAndTheReadersMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"version":"a","version":"b","count":1})", "duplicate field `version`"},
      {R"({"version":"a"})", "missing field `count`"},
      {R"({"count":1})", "missing field `version`"},
      {R"({"version":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"version":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"version":"a","count":1e0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"count":1})", "invalid type: integer `1`, expected a string"},
      {R"({"version":"a","count":1} x)", "syntax error"},
      {R"({"version":"a","count":1}})", "syntax error"},
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {R"(["a",1,2])", "invalid length 3, expected struct Attempts with 2 elements"},
      {R"(["a"])", "invalid length 1, expected struct Attempts with 2 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Attempts"},
      {"null", "invalid type: null, expected struct Attempts"},
  };
  for (const auto& c : cases) {
    test::write_file(path, c.text);
    auto read = read_update_attempts(path);
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error(), StartsWith(path.string() + ": ")) << c.text;
    EXPECT_THAT(read.error(), HasSubstr(c.message)) << c.text;
  }
}

// Only a missing file maps to the empty record. A path that exists but cannot be read as a file is
// an error carrying the system message.
TEST_F(AttemptsFile, OnlyAMissingFileReadsAsTheEmptyRecord) {
  auto missing = read_update_attempts(path);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty());

  fs::create_directory(path);  // something there that cannot be read as a file
  auto folder = read_update_attempts(path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), path.string() + ": Is a directory");
}

// Recording the same version text again increments the count. Any different text, even one that
// differs only by a leading v or by letter case, restarts the count at 1. The stored form is
// compact JSON with version first, matched byte for byte.
TEST_F(AttemptsFile, RecordingCountsStartsOfTheSameVersionByteForByte) {
  auto none = read_update_attempts(path);
  ASSERT_TRUE(none);
  // The empty record read from a missing file is the starting point, so the first attempt writes
  // count 1.
  ASSERT_TRUE(record_update_attempt(path, *none, "0.8.0"));
  EXPECT_EQ(test::read_file(path), R"({"version":"0.8.0","count":1})");
  EXPECT_EQ(names(), only_record);

  struct Step {
    std::string version;
    std::string stored;
  };
  const Step steps[] = {
      {"0.8.0", R"({"version":"0.8.0","count":2})"},
      {"0.8.0", R"({"version":"0.8.0","count":3})"},
      {"0.9.0", R"({"version":"0.9.0","count":1})"},
      {"v0.9.0", R"({"version":"v0.9.0","count":1})"},  // another text, another version
      {"V0.9.0", R"({"version":"V0.9.0","count":1})"},
      {"say \"hi\"\n", R"({"version":"say \"hi\"\n","count":1})"},
  };
  for (const auto& step : steps) {
    // Each step reads back what the previous step wrote, so the sequence 2, 3 for 0.8.0 shows that
    // the new count is derived from the record passed in.
    auto previous = read_update_attempts(path);
    ASSERT_TRUE(previous) << previous.error();
    ASSERT_TRUE(record_update_attempt(path, *previous, step.version));
    EXPECT_EQ(test::read_file(path), step.stored);
  }
  auto last = read_update_attempts(path);
  ASSERT_TRUE(last);
  // The escaped quote and newline survive a write followed by a read unchanged.
  EXPECT_EQ(*last, (Attempts{"say \"hi\"\n", 1}));
}

// A write goes to path plus ".tmp" and is then renamed onto path. A failure at either step returns
// an error and leaves the current file as it was.
TEST_F(AttemptsFile, AFailedWriteOrRenameLeavesTheCurrentFileAsItWas) {
  // The data folder is gone: the temporary file cannot be created.
  const fs::path gone = dir / "gone" / "update-attempts.json";
  // The error names the temporary path, because creating that file is the step that fails.
  auto no_folder = write_update_attempts(gone, {"0.8.0", 1});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(),
            (dir / "gone" / "update-attempts.json.tmp").string() + ": No such file or directory");

  // The final name is taken by a folder that a rename cannot replace.
  fs::create_directories(path / "inside");
  // A rename cannot replace a non-empty directory, so this error names the final path.
  auto blocked = write_update_attempts(path, {"0.8.0", 1});
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), StartsWith(path.string() + ": "));
  EXPECT_EQ(names(), only_record);  // the temporary file is removed
  // The directory blocking the rename, and its content, are left in place.
  EXPECT_TRUE(fs::is_directory(path / "inside"));

  // The temporary file has one fixed name: one left by a crash is replaced by the next write, so
  // crashes never pile them up.
  fs::remove_all(path);
  test::write_file(path, R"({"version":"0.7.0","count":1})");
  // attempts_temp_path appends ".tmp" to the whole file name.
  EXPECT_EQ(attempts_temp_path(path), dir / "update-attempts.json.tmp");
  // The leftover file is longer than the new record, so the exact match below also shows that no
  // leftover bytes reach the final file.
  test::write_file(dir / "update-attempts.json.tmp", "left by a crash, longer than a record is");
  ASSERT_TRUE(write_update_attempts(path, {"0.8.0", 2}));
  EXPECT_EQ(test::read_file(path), R"({"version":"0.8.0","count":2})");
  EXPECT_EQ(names(), only_record);
}

// Restoring the empty record deletes the file, and deleting a file that is already absent still
// succeeds. Any other record is written in the same compact form, through the same temporary file.
TEST_F(AttemptsFile, RestoringPutsTheEarlierRecordBackOrRemovesTheFile) {
  test::write_file(path, R"({"version":"0.8.0","count":2})");
  ASSERT_TRUE(restore_update_attempts(path, Attempts{}));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(restore_update_attempts(path, Attempts{}));  // nothing to remove
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(restore_update_attempts(path, {"0.8.0", 1}));
  EXPECT_EQ(test::read_file(path), R"({"version":"0.8.0","count":1})");
  EXPECT_EQ(names(), only_record);

  // A count alone makes a record too.
  ASSERT_TRUE(restore_update_attempts(path, {"", 3}));
  // An empty version still keeps its key in the stored text.
  EXPECT_EQ(test::read_file(path), R"({"version":"","count":3})");

  fs::remove(path);
  fs::create_directories(path / "inside");
  // A directory at the path cannot be removed as the record, so the restore fails with the path.
  auto undeletable = restore_update_attempts(path, Attempts{});
  ASSERT_FALSE(undeletable);
  EXPECT_THAT(undeletable.error(), StartsWith(path.string() + ": "));
}

// load_update_attempts differs from read_update_attempts: content that fails to parse yields the
// empty record plus exactly one Warn log under the update target, instead of an error.
TEST_F(AttemptsFile, ADamagedFileCountsFromZeroAndIsReplacedByTheNextRecord) {
  test::LogCapture logs;
  auto missing = load_update_attempts(path);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty());  // missing: no complaint
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(names().empty());  // the check that a write is possible leaves nothing

  // The JSON is cut short, with the closing brace missing.
  test::write_file(path, R"({"version":"0.8.0","count":1)");
  auto damaged = load_update_attempts(path);
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_TRUE(damaged->empty());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
  EXPECT_EQ(logs.records()[0].target, "arvelune_desktop::app_update");
  EXPECT_THAT(logs.records()[0].message, HasSubstr(path.string() + ": "));

  // Recording over the damaged file replaces it. The next load parses cleanly, so the log count
  // stays at 1.
  ASSERT_TRUE(record_update_attempt(path, *damaged, "0.8.0"));
  EXPECT_EQ(load_update_attempts(path), (Attempts{"0.8.0", 1}));
  EXPECT_EQ(logs.records().size(), 1u);
}

// A load also fails when the record path or its temporary path is a directory, since no record
// could then be read or written. Such failures are returned to the caller, and no warning is
// logged for them.
TEST_F(AttemptsFile, APathThatCannotBeReadOrWrittenFailsTheLoad) {
  test::LogCapture logs;
  const fs::path temp = attempts_temp_path(path);
  const std::pair<fs::path, std::string> cases[] = {
      {path, path.string() + ": Is a directory"},  // no record can be read or written there
      {temp, temp.string() + ": Is a directory"},  // no record can be written
  };
  for (const auto& [blocked, failure] : cases) {
    fs::create_directories(blocked / "inside");
    auto loaded = load_update_attempts(path);
    ASSERT_FALSE(loaded) << blocked;
    EXPECT_EQ(loaded.error(), failure);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));  // nothing is repaired from here
    fs::remove_all(blocked);
  }
  EXPECT_TRUE(logs.records().empty());
  // The data folder itself gone: no record can be written.
  auto gone = load_update_attempts(dir / "gone" / "update-attempts.json");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            (dir / "gone" / "update-attempts.json.tmp").string() + ": No such file or directory");
}

// attempts_file_path appends the record's file name to the shell's app data folder, and it fails
// when the shell reports no such folder.
TEST(AttemptsFilePath, LiesInTheDataFolderOrFailsWithoutOne) {
  test::FakeShell shell;
  shell.set_app_data_dir(fs::path("/data/com.arvelune.desktop"));
  auto path = attempts_file_path(shell);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::path("/data/com.arvelune.desktop/update-attempts.json"));

  shell.set_app_data_dir(std::nullopt);
  EXPECT_FALSE(attempts_file_path(shell));
}

}  // namespace
}  // namespace arv::app_update
