// Reading the upload service's replies field by field, and writing the two records the page gets.
#include "upload/ingest_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/time.h"
#include "upload/api_error_printer.h"

namespace arv::upload {
namespace {

using std::chrono::system_clock;

// Turns an RFC 3339 text into an expected instant. An unparsable text fails the test and returns
// the clock's epoch, so the comparison that follows still runs.
system_clock::time_point at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(system_clock::time_point{});
}

// The Protocol text a reply failed with, or "ok" when it was read.
template <class T>
std::string failure(const Result<T, ApiError>& read) {
  // Returns "ok" on success. On failure it also checks that the error kind is Protocol, so every
  // message table in this file asserts that too.
  if (read) return "ok";
  EXPECT_EQ(read.error().kind, ApiError::Kind::Protocol) << debug_text(read.error());
  return read.error().message;
}

// Counts missing from a job read as 0, a null createdAt reads as absent, and unknown keys are
// skipped, however deeply nested. The page read compares equal to one built without the reply's
// total or its extra keys.
TEST(ReadJobsPage, ReadsJobsWithDefaultsAndNullableTexts) {
  auto page = read_jobs_page(R"({
    "jobs": [
      {"id":"j1","name":"École","status":"ACTIVE","photoCount":12,"subjectCount":3,
       "createdAt":"2026-03-01T09:00:00Z","extra":{"deep":[1,{"x":null}]}},
      {"id":"j2","name":"B","status":"ARCHIVED","createdAt":null}
    ],
    "nextCursor": "c+2/==", "hasMore": true, "total": 7})");
  ASSERT_TRUE(page) << debug_text(page.error());
  Page expected;
  expected.jobs = {{"j1", "École", "ACTIVE", 12, 3, "2026-03-01T09:00:00Z"},
                   {"j2", "B", "ARCHIVED", 0, 0, std::nullopt}};
  expected.next_cursor = "c+2/==";
  expected.has_more = true;
  EXPECT_EQ(*page, expected);

  // A reply holding only jobs gives a default page, and a null nextCursor reads as no cursor.
  auto bare = read_jobs_page(R"({"jobs":[]})");
  ASSERT_TRUE(bare) << debug_text(bare.error());
  EXPECT_EQ(*bare, Page{});
  auto nulls = read_jobs_page(R"({"jobs":[],"nextCursor":null})");
  ASSERT_TRUE(nulls) << debug_text(nulls.error());
  EXPECT_EQ(nulls->next_cursor, std::nullopt);
}

// Duplicates are rejected only for keys the reader knows. Unknown keys may repeat at the top level
// and inside a job alike.
TEST(ReadJobsPage, RepeatedListedKeysFailWhileUnlistedOnesAreSkipped) {
  // Unlisted keys may repeat at any depth, holding anything.
  auto page =
      read_jobs_page(R"({"meta":1,"meta":{"a":1,"a":2},"jobs":[{"id":"j","name":"n","status":"s",)"
                     R"("tag":"x","tag":[1]}]})");
  ASSERT_TRUE(page) << debug_text(page.error());
  EXPECT_EQ(page->jobs.size(), 1u);

  EXPECT_EQ(failure(read_jobs_page(R"({"jobs":[],"jobs":[]})")), "jobs: duplicate field `jobs`");
  EXPECT_EQ(failure(read_jobs_page(R"({"jobs":[],"hasMore":true,"hasMore":false})")),
            "jobs: duplicate field `hasMore`");
  // The escaped key decodes to nextCursor, so the duplicate is caught after unescaping, not by
  // comparing raw text.
  EXPECT_EQ(failure(read_jobs_page(R"({"jobs":[],"nextCursor":null,"next\u0043ursor":"a"})")),
            "jobs: duplicate field `nextCursor`");
  EXPECT_EQ(failure(read_jobs_page(
                R"({"jobs":[{"id":"j","name":"n","status":"s","photoCount":1,"photoCount":2}]})")),
            "jobs: duplicate field `photoCount`");
}

// Any wrong field fails the whole page with a "jobs: " prefix. Integers must fit i64: an integral
// float such as 1e3 is still refused and shown as 1000.0, and 2^63 is out of range.
TEST(ReadJobsPage, WrongTypesAndMissingFieldsFailTheWholePage) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "jobs: missing field `jobs`"},
      {R"({"jobs":null})", "jobs: invalid type: null, expected a sequence"},
      {R"({"jobs":[],"hasMore":null})", "jobs: invalid type: null, expected a boolean"},
      {R"({"jobs":[],"hasMore":1})", "jobs: invalid type: integer `1`, expected a boolean"},
      {R"({"jobs":[],"nextCursor":5})", "jobs: invalid type: integer `5`, expected a string"},
      {R"({"jobs":[{"name":"n","status":"s"}]})", "jobs: missing field `id`"},
      {R"({"jobs":[{"id":"j","name":"n","status":"s","photoCount":null}]})",
       "jobs: invalid type: null, expected i64"},
      {R"({"jobs":[{"id":"j","name":"n","status":"s","photoCount":2.5}]})",
       "jobs: invalid type: floating point `2.5`, expected i64"},
      {R"({"jobs":[{"id":"j","name":"n","status":"s","subjectCount":1e3}]})",
       "jobs: invalid type: floating point `1000.0`, expected i64"},
      {R"({"jobs":[{"id":"j","name":"n","status":"s","photoCount":9223372036854775808}]})",
       "jobs: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"jobs":["j1"]})", "jobs: invalid type: string \"j1\", expected struct UploadJob"},
      {R"([])", "jobs: invalid type: sequence, expected struct Page"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(read_jobs_page(c.body)), c.message) << c.body;

  // Not JSON at all: the parser's message, still under the prefix.
  for (const char* body : {"", "<html>", R"({"jobs":[]} x)"}) {
    // A parser's exact wording is not fixed, so only the 6-character prefix and something after it
    // are checked.
    const auto message = failure(read_jobs_page(body));
    EXPECT_TRUE(message.starts_with("jobs: ") && message.size() > 6) << message;
  }
  // A negative count is a valid signed value.
  auto negative =
      read_jobs_page(R"({"jobs":[{"id":"j","name":"n","status":"s","photoCount":-1}]})");
  ASSERT_TRUE(negative) << debug_text(negative.error());
  EXPECT_EQ(negative->jobs[0].photo_count, -1);
}

TEST(ReadSessionStatus, ReadsTheSessionEnvelope) {
  // The envelope's requestId and the session's createdAt are not kept. Counts that are absent
  // default to 0.
  auto status = read_session_status(
      R"({"requestId":"r1","session":{"id":"s1","status":"FINALIZING","totalAssets":10,)"
      R"("processedAssets":7,"failedAssets":1,"createdAt":"x"}})");
  ASSERT_TRUE(status) << debug_text(status.error());
  EXPECT_EQ(*status, (ServerSessionStatus{"s1", "FINALIZING", 10, 7, 1}));

  auto defaults = read_session_status(R"({"session":{"id":"s1","status":"OPEN"}})");
  ASSERT_TRUE(defaults) << debug_text(defaults.error());
  EXPECT_EQ(*defaults, (ServerSessionStatus{"s1", "OPEN", 0, 0, 0}));

  struct Case {
    const char* body;
    const char* message;
  };
  // Failures carry the "session status: " prefix. A duplicate is caught both at the envelope level
  // and inside the session object.
  const Case cases[] = {
      {R"({"session":{"id":"s1"}})", "session status: missing field `status`"},
      {R"({"id":"s1","status":"OPEN"})", "session status: missing field `session`"},
      {R"({"session":null})",
       "session status: invalid type: null, expected struct ServerSessionStatus"},
      {R"({"session":{"id":"s1","status":"OPEN","failedAssets":"1"}})",
       "session status: invalid type: string \"1\", expected i64"},
      {R"({"session":{"id":"s1","status":"OPEN"},"session":{"id":"s2","status":"OPEN"}})",
       "session status: duplicate field `session`"},
      {R"({"session":{"id":"s1","id":"s2","status":"OPEN"}})",
       "session status: duplicate field `id`"},
      {R"("s1")", "session status: invalid type: string \"s1\", expected struct Envelope"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(read_session_status(c.body)), c.message) << c.body;
}

TEST(ReadCredentials, ReadsCredentialsInOrderWithTheirInstants) {
  // The offset +02:00 with a space separator is normalized to 08:00 UTC. A lowercase t and a
  // fractional .5 second are accepted, and unknown keys such as ttl and a null warnings are
  // ignored.
  auto reply = read_credential_response(R"({
    "sessionId": "srv-1",
    "credentials": [
      {"assetId":"a1","uploadUrl":"https://s/o/1?sig=x","expiresAt":"2026-05-01 10:00:00+02:00"},
      {"assetId":"a2","uploadUrl":"https://s/o/2","expiresAt":"2026-05-01t08:00:00.5Z","ttl":60}
    ],
    "warnings": null})");
  ASSERT_TRUE(reply) << debug_text(reply.error());
  ASSERT_EQ(reply->credentials.size(), 2u);
  EXPECT_EQ(reply->session_id, "srv-1");
  EXPECT_EQ(reply->credentials[0],
            (Credential{"a1", "https://s/o/1?sig=x", at("2026-05-01T08:00:00+00:00")}));
  EXPECT_EQ(reply->credentials[1].asset_id, "a2");
  EXPECT_EQ(reply->credentials[1].expires_at, at("2026-05-01T08:00:00.5+00:00"));

  // requestId is not a listed key, so repeating it is allowed. A "utc" suffix reads the same as Z.
  auto utc = read_refreshed_credential(
      R"({"requestId":1,"requestId":"x","credential":{"assetId":"a1","uploadUrl":"u",)"
      R"("expiresAt":"2026-05-01T08:00:00utc"}})");
  ASSERT_TRUE(utc) << debug_text(utc.error());
  EXPECT_EQ(utc->expires_at, at("2026-05-01T08:00:00Z"));
}

TEST(ReadCredentials, FailuresCarryTheirOperationsPrefix) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The credentials reader reports missing, null, duplicate and wrongly typed fields under the
  // "credentials: " prefix. An epoch number is not accepted as expiresAt.
  const Case credentials[] = {
      {R"({"credentials":[]})", "credentials: missing field `sessionId`"},
      {R"({"sessionId":"s"})", "credentials: missing field `credentials`"},
      {R"({"sessionId":"s","credentials":null})",
       "credentials: invalid type: null, expected a sequence"},
      {R"({"sessionId":"s","sessionId":"t","credentials":[]})",
       "credentials: duplicate field `sessionId`"},
      {R"({"sessionId":"s","credentials":[{"assetId":"a","uploadUrl":"u"}]})",
       "credentials: missing field `expiresAt`"},
      {R"({"sessionId":"s","credentials":[{"assetId":"a","uploadUrl":"u","uploadUrl":"v",)"
       R"("expiresAt":"2026-05-01T08:00:00Z"}]})",
       "credentials: duplicate field `uploadUrl`"},
      {R"({"sessionId":"s","credentials":[1]})",
       "credentials: invalid type: integer `1`, expected struct Credential"},
      {R"({"sessionId":"s","credentials":[{"assetId":"a","uploadUrl":"u","expiresAt":1714550400}]})",
       "credentials: invalid type: integer `1714550400`, expected a string"},
      {R"({"sessionId":"s","credentials":[{"assetId":null,"uploadUrl":"u","expiresAt":"x"}]})",
       "credentials: invalid type: null, expected a string"},
  };
  for (const auto& c : credentials)
    EXPECT_EQ(failure(read_credential_response(c.body)), c.message) << c.body;

  // A text that is no date-time fails the reply; the reader's own words follow the prefix.
  for (const char* expires :
       {"tomorrow", "2026-05-01", "2026-05-01T08:00:00", "2026-13-01T08:00:00Z"}) {
    const std::string body =
        std::string(R"({"credential":{"assetId":"a","uploadUrl":"u","expiresAt":")") + expires +
        R"("}})";
    const auto message = failure(read_refreshed_credential(body));
    EXPECT_TRUE(message.starts_with("refresh-upload-url: ") && message.size() > 20) << message;
  }
  // The plural key does not stand in for credential.
  EXPECT_EQ(failure(read_refreshed_credential(R"({"credentials":{}})")),
            "refresh-upload-url: missing field `credential`");
  EXPECT_EQ(failure(read_refreshed_credential(R"({"credential":{},"credential":{}})")),
            "refresh-upload-url: duplicate field `credential`");
}

TEST(ReadAssetStatuses, ReadsTheAssetsEnvelope) {
  // Asset order is kept, and the extra size is dropped. The unknown "missing" key may repeat
  // without error.
  auto assets = read_asset_statuses(
      R"({"assets":[{"assetId":"a2","status":"SCANNED","size":1},{"assetId":"a1","status":"FAILED"}],)"
      R"("missing":["a3"],"missing":[]})");
  ASSERT_TRUE(assets) << debug_text(assets.error());
  EXPECT_EQ(*assets, (std::vector<Asset>{{"a2", "SCANNED"}, {"a1", "FAILED"}}));

  auto none = read_asset_statuses(R"({"assets":[]})");
  ASSERT_TRUE(none) << debug_text(none.error());
  EXPECT_TRUE(none->empty());

  EXPECT_EQ(failure(read_asset_statuses(R"({"assets":null})")),
            "asset-statuses: invalid type: null, expected a sequence");
  EXPECT_EQ(failure(read_asset_statuses(R"({"assets":[{"assetId":"a1"}]})")),
            "asset-statuses: missing field `status`");
  EXPECT_EQ(
      failure(read_asset_statuses(R"({"assets":[{"assetId":"a1","status":"A","status":"B"}]})")),
      "asset-statuses: duplicate field `status`");
  EXPECT_EQ(failure(read_asset_statuses(R"({"assets":[[]]})")),
            "asset-statuses: invalid type: sequence, expected struct Asset");
}

// The count must equal the number of files asked for. Both too few and too many fail with the same
// Protocol text, giving the two numbers.
TEST(CheckCredentialCount, OneCredentialPerFile) {
  CredentialResponse reply;
  reply.session_id = "s";
  reply.credentials.resize(2);
  EXPECT_TRUE(check_credential_count(reply, 2));
  auto short_reply = check_credential_count(reply, 3);
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error(), ApiError::protocol("2 credentials for 3 files"));
  EXPECT_EQ(check_credential_count(reply, 1).error(),
            ApiError::protocol("2 credentials for 1 files"));
}

// Keys come out in a fixed order, quotes are escaped, a negative count is kept as is, and an
// absent createdAt is written as null rather than left out.
TEST(SerializeRecords, KeysInOrderAndNullForAMissingDate) {
  EXPECT_EQ(
      serialize_upload_job({"j1", "École \"A\"", "ACTIVE", 12, -1, std::nullopt}).dump(),
      R"({"id":"j1","name":"École \"A\"","status":"ACTIVE","photoCount":12,"subjectCount":-1,)"
      R"("createdAt":null})");
  EXPECT_EQ(serialize_upload_job({"j", "n", "s", 0, 0, "2026-03-01T09:00:00Z"}).dump(),
            R"({"id":"j","name":"n","status":"s","photoCount":0,"subjectCount":0,)"
            R"("createdAt":"2026-03-01T09:00:00Z"})");
  EXPECT_EQ(serialize_server_session_status({"s1", "OPEN", 3, 2, 1}).dump(),
            R"({"id":"s1","status":"OPEN","totalAssets":3,"processedAssets":2,"failedAssets":1})");
}

}  // namespace
}  // namespace arv::upload
