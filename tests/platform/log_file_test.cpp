/*
 * Tests the log file. scrub_log_text strips presigned query strings, callback code and state
 * parameters, bearer values, token-shaped text and token fields from a message. log_line escapes
 * control characters so that each record stays on one line. LogFile keeps an owner-only file that
 * rotates into numbered older files within a byte bound and appends across restarts.
 */
#include "platform/log_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace arv::platform {
namespace {

TEST(LogFile, NeverHoldsATokenACodeOrAPresignedQuery) {
  struct Case {
    std::string text;
    std::string scrubbed;
  };
  // Three dot-separated parts, the shape the scrubber matches; the case below expects the whole
  // value replaced by [token].
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VySWQiOiJ1In0.c2ln";
  const Case cases[] = {
      {"GET https://s.example/a.jpg?X-Amz-Signature=abc&X-Amz-Credential=k failed: 403",
       "GET https://s.example/a.jpg failed: 403"},
      {"(http://127.0.0.1:5/callback?code=c1&state=s1)", "(http://127.0.0.1:5/callback)"},
      {"request GET /callback?code=c1&state=s1 HTTP/1.1", "request GET /callback HTTP/1.1"},
      {"Authorization: Bearer abc.def-ghi_jkl", "Authorization: Bearer [redacted]"},
      {"token " + jwt + " expired", "token [token] expired"},
      {R"(reply {"access_token":"a1","refresh_token" : "r\"1","expires_in":900})",
       R"(reply {"access_token":"[redacted]","refresh_token":"[redacted]","expires_in":900})"},
      {"code=abc&grant_type=x code_verifier=v",
       "code=[redacted]&grant_type=x code_verifier=[redacted]"},
      // Ordinary texts stay as they are.
      {"Why? Disk full. File \"a?.jpg\" refused; barcode=12 kept",
       "Why? Disk full. File \"a?.jpg\" refused; barcode=12 kept"},
      {"Marked 2 stale download(s) as interrupted", "Marked 2 stale download(s) as interrupted"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_log_text(c.text), c.scrubbed) << c.text;

  // One record is one line, whatever its text holds.
  EXPECT_EQ(log_line({log::Level::Warn, "t", "a\nFAKE b\r\x01"}, "T"),
            "T WARN t: a\\nFAKE b\\r\\x01\n");
}

TEST(LogFile, IsPrivateAndRotatesWithinItsBound) {
  test::TempDir dir;
  {
    // Even without timestamps, 40 records of at least 30 bytes each exceed three files of 400
    // bytes, so rotation must drop the oldest records.
    auto file = LogFile::open(dir.path(), {.max_bytes = 400, .keep_old = 2});
    ASSERT_TRUE(file) << file.error();
    for (int i = 0; i < 40; ++i)
      (*file)->write({log::Level::Info, "arvelune_desktop", "record " + std::to_string(i)});
    (*file)->flush();
  }
  const auto current = dir / "arvelune.log";
  struct stat st {};
  ASSERT_EQ(::stat(current.c_str(), &st), 0);
  // Owner read and write only, since the file holds message text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::uintmax_t total = 0;
  for (const char* name : {"arvelune.log", "arvelune.log.1", "arvelune.log.2"}) {
    ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_LE(std::filesystem::file_size(dir / name), 400u) << name;
    total += std::filesystem::file_size(dir / name);
  }
  // keep_old = 2 allows only .1 and .2 beside the current file.
  EXPECT_FALSE(std::filesystem::exists(dir / "arvelune.log.3"));
  // The newest record is in the current file, the oldest are gone.
  const std::string text = test::read_file(current);
  EXPECT_NE(text.find("INFO arvelune_desktop: record 39\n"), std::string::npos) << text;
  // record 0 was written first, so after enough rotations it cannot be in even the oldest kept
  // file.
  EXPECT_EQ(test::read_file(dir / "arvelune.log.2").find("record 0\n"), std::string::npos);
  EXPECT_GT(total, 0u);

  // A later start appends to the current file.
  {
    // A bound ten times larger lets this single write append to the current file without rotating
    // it.
    auto again = LogFile::open(dir.path(), {.max_bytes = 4000});
    ASSERT_TRUE(again);
    (*again)->write({log::Level::Error, "x", "after restart"});
  }
  EXPECT_NE(test::read_file(current).find("record 39\n"), std::string::npos);
  EXPECT_NE(test::read_file(current).find("ERROR x: after restart\n"), std::string::npos);
}

}  // namespace
}  // namespace arv::platform
