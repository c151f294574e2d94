/*
 * Maps upload session outcomes to the status and error code stored for a session, to their
 * diagnostic text and to the rate-limit seconds held in an interrupted reason, and checks which of
 * two step errors a merge keeps. A test database seeded with one session and three files shows
 * that finalize_upload_session writes status, code and update time and puts "uploading" files back
 * to "pending". set_session_outcome, by contrast, touches only the session row.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/uploads.h"
#include "fixtures/test_database.h"
#include "upload/outcome.h"

namespace arv {
namespace {

using upload::UploadSessionOutcome;

// The five plain outcomes carry no code. interrupted and closed prefix their payload with
// UPLOAD_INTERRUPTED: and UPLOAD_SESSION_CLOSED:, store with UPLOAD_STORE_ERROR:, and auth stores
// its code bare.
TEST(UploadSessionOutcome, StoredStatusAndCode) {
  struct Case {
    UploadSessionOutcome outcome;
    const char* status;
    std::optional<std::string> code;
  } cases[] = {
      {UploadSessionOutcome::completed(), "completed", std::nullopt},
      {UploadSessionOutcome::partial(), "partial", std::nullopt},
      {UploadSessionOutcome::failed(), "failed", std::nullopt},
      {UploadSessionOutcome::paused(), "paused", std::nullopt},
      {UploadSessionOutcome::cancelled(), "cancelled", std::nullopt},
      {UploadSessionOutcome::interrupted("session_race"), "interrupted",
       "UPLOAD_INTERRUPTED:session_race"},
      {UploadSessionOutcome::closed("SESSION_NOT_FOUND"), "closed",
       "UPLOAD_SESSION_CLOSED:SESSION_NOT_FOUND"},
      // Sign-in and store failures can be resumed: never "failed".
      {UploadSessionOutcome::auth("AUTH_SESSION_EXPIRED"), "interrupted", "AUTH_SESSION_EXPIRED"},
      {UploadSessionOutcome::store("disk I/O error"), "interrupted",
       "UPLOAD_STORE_ERROR:disk I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(upload::outcome_session_status(c.outcome), c.status);
    EXPECT_EQ(upload::outcome_error_code(c.outcome), c.code);
  }
}

// The text is the outcome's name, with any payload in parentheses and quotes, inner quotes
// escaped.
TEST(UploadSessionOutcome, DiagnosticText) {
  EXPECT_EQ(upload::debug_text(UploadSessionOutcome::completed()), "Completed");
  EXPECT_EQ(upload::debug_text(UploadSessionOutcome::cancelled()), "Cancelled");
  EXPECT_EQ(upload::debug_text(UploadSessionOutcome::interrupted("network")),
            "Interrupted(\"network\")");
  EXPECT_EQ(upload::debug_text(UploadSessionOutcome::store("say \"no\"")),
            "Store(\"say \\\"no\\\"\")");
}

// Only an interrupted outcome whose payload is "rate_limited:" followed by an optional '+' and
// nothing but digits yields a number. A suffix, no digits, a minus sign, a value one past
// UINT64_MAX or any other payload or kind all give 0.
TEST(UploadSessionOutcome, RateLimitedSeconds) {
  struct Case {
    UploadSessionOutcome outcome;
    std::uint64_t secs;
  } cases[] = {
      {UploadSessionOutcome::interrupted("rate_limited:300"), 300},
      {UploadSessionOutcome::interrupted("rate_limited:+7"), 7},
      {UploadSessionOutcome::interrupted("rate_limited:7s"), 0},
      {UploadSessionOutcome::interrupted("rate_limited:"), 0},
      {UploadSessionOutcome::interrupted("rate_limited:+"), 0},
      {UploadSessionOutcome::interrupted("rate_limited:-3"), 0},
      {UploadSessionOutcome::interrupted("rate_limited:18446744073709551615"), UINT64_MAX},
      {UploadSessionOutcome::interrupted("rate_limited:18446744073709551616"), 0},
      {UploadSessionOutcome::interrupted("network"), 0},
      {UploadSessionOutcome::closed("rate_limited:30"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.payload);
    EXPECT_EQ(upload::parse_rate_limited_secs(c.outcome), c.secs);
  }
}

// closed replaces a network interruption, and store stays against closed. Of two rate limits the
// longer wait is kept in either order. network stays against http_503, session_unconfirmed
// replaces network, and session_race stays against an auth failure.
TEST(UploadSessionOutcome, MergeKeepsTheStrongerOutcome) {
  using O = UploadSessionOutcome;
  struct Case {
    O first, second, kept;
  } cases[] = {
      {O::interrupted("network"), O::closed("SESSION_NOT_FOUND"), O::closed("SESSION_NOT_FOUND")},
      {O::interrupted("rate_limited:30"), O::interrupted("rate_limited:90"),
       O::interrupted("rate_limited:90")},
      {O::interrupted("rate_limited:90"), O::interrupted("rate_limited:30"),
       O::interrupted("rate_limited:90")},
      {O::interrupted("network"), O::interrupted("http_503"), O::interrupted("network")},
      {O::interrupted("session_race"), O::auth("AUTH_SESSION_EXPIRED"),
       O::interrupted("session_race")},
      {O::interrupted("network"), O::interrupted("session_unconfirmed"),
       O::interrupted("session_unconfirmed")},
      {O::store("disk full"), O::closed("X"), O::store("disk full")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(upload::debug_text(c.first) + " + " + upload::debug_text(c.second));
    EXPECT_EQ(upload::merge_step_errors(c.first, c.second), c.kept);
  }
}

// Seeds session S as "uploading" with error 'old' and both times 't0'. Its three files are
// "uploading", "uploaded" and "completed" at seq 0 to 2.
class StoredOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn.exec(
        "INSERT INTO upload_sessions (id, job_id, job_name, status, total_files, total_bytes, "
        "error_message, created_at, updated_at) VALUES "
        "('S', 'j', 'J', 'uploading', 3, 30, 'old', 't0', 't0');"
        "INSERT INTO upload_files (id, session_id, seq, local_path, filename, size_bytes, status) "
        "VALUES ('up', 'S', 0, '/a', 'a', 10, 'uploading'), "
        "('sent', 'S', 1, '/b', 'b', 10, 'uploaded'), ('done', 'S', 2, '/c', 'c', 10, "
        "'completed')"));
  }

  // Lists the statuses of S's live files. The "completed" file never appears in the expectations.
  // A failed query is recorded without stopping the test and yields an empty list.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    auto live = db::list_live_files("S");
    EXPECT_TRUE(live) << live.error();
    if (live)
      for (const auto& f : live->files) out.push_back(f.status);
    return out;
  }

  test::TestDatabase database;
  // Declared after `database`, so it is built from an existing test database.
  db::Connection conn = database.raw();
};

TEST_F(StoredOutcome, EndOfAPassStoresTheOutcomesStatusAndCode) {
  struct Case {
    UploadSessionOutcome outcome;
    const char* status;
    std::optional<std::string> error;
  } cases[] = {
      {UploadSessionOutcome::auth("AUTH_SESSION_EXPIRED"), "interrupted", "AUTH_SESSION_EXPIRED"},
      {UploadSessionOutcome::completed(), "completed", std::nullopt},
      {UploadSessionOutcome::interrupted("session_race"), "interrupted",
       "UPLOAD_INTERRUPTED:session_race"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The previous round moved 'up' to "pending", so each case puts it back to "uploading" before
    // finalizing.
    ASSERT_TRUE(conn.exec("UPDATE upload_files SET status = 'uploading' WHERE id = 'up'"));
    ASSERT_TRUE(upload::finalize_upload_session("S", c.outcome));
    auto s = db::get_upload_session("S").value();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, c.status);
    EXPECT_EQ(s->error_message, c.error);
    // Finalizing stamps a new update time over the seeded 't0'.
    EXPECT_NE(s->updated_at, "t0");
    // "uploading" files go back in line, "uploaded" ones wait for their confirmation.
    EXPECT_EQ(files(), (std::vector<std::string>{"pending", "uploaded"}));
  }
}

TEST_F(StoredOutcome, OutcomeAloneLeavesTheFiles) {
  ASSERT_TRUE(upload::set_session_outcome("S", UploadSessionOutcome::store("database is locked")));
  auto s = db::get_upload_session("S").value();
  EXPECT_EQ(s->status, "interrupted");
  EXPECT_EQ(s->error_message, "UPLOAD_STORE_ERROR:database is locked");
  EXPECT_EQ(files(), (std::vector<std::string>{"uploading", "uploaded"}));

  // Moving to "paused" clears the earlier store error to null.
  ASSERT_TRUE(upload::set_session_outcome("S", UploadSessionOutcome::paused()));
  s = db::get_upload_session("S").value();
  EXPECT_EQ(s->status, "paused");
  EXPECT_EQ(s->error_message, std::nullopt);
}

}  // namespace
}  // namespace arv
