/*
 * Checks the JSON written for scan results, recoverable uploads and failed files by comparing
 * whole dumps, so key order, absent keys and nulls are all fixed by these strings.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/uploads.h"
#include "upload/records.h"

namespace arv {
namespace {

TEST(ScanResultJson, KeysInOrderAndTheLeaseOnlyWhenHeld) {
  upload::ScanResult result;
  // 209'715'200 bytes is 200 * 1024 * 1024, written out whole as sizeBytes.
  result.accepted.push_back(
      {"/p/a.jpg", "a.jpg", 209'715'200, std::chrono::system_clock::time_point{}});
  result.raw = {"/p/b.cr2"};
  result.too_large = {"/p/c.png"};
  result.unsupported = {"/p/d.txt", "/p/e"};
  // The last-write time stays behind; no lease: no "holdSeq" key at all, not even null.
  EXPECT_EQ(upload::to_json(result).dump(),
            R"({"accepted":[{"path":"/p/a.jpg","filename":"a.jpg","sizeBytes":209715200}],)"
            R"("raw":["/p/b.cr2"],"tooLarge":["/p/c.png"],"unsupported":["/p/d.txt","/p/e"],)"
            R"("unreadable":[]})");

  result = upload::ScanResult{};
  // The largest 64-bit unsigned value must come out digit for digit as holdSeq, which appears only
  // once a lease is held.
  result.hold_seq = 18'446'744'073'709'551'615u;
  EXPECT_EQ(upload::to_json(result).dump(),
            R"({"accepted":[],"raw":[],"tooLarge":[],"unsupported":[],"unreadable":[],)"
            R"("holdSeq":18446744073709551615})");
}

TEST(RecoverableUploadJson, EveryKeyInOrderWithAbsentValuesAsNull) {
  // Fields are positional: the session, then counts of 5 total, 2 completed, 1 failed, 2 pending
  // and 300 completed bytes. Empty optionals become null, while the empty orgId stays an empty
  // string.
  db::RecoverableUpload upload{
      {"s-1", "job-1", "Spring", "", std::nullopt, "closed", 5, 1024, std::nullopt,
       "2024-01-01T00:00:00+00:00", "2024-01-02T00:00:00.5+00:00"},
      {5, 2, 1, 2, 300}};
  EXPECT_EQ(upload::to_json(upload).dump(),
            R"({"session":{"id":"s-1","jobId":"job-1","jobName":"Spring","orgId":"",)"
            R"("serverSessionId":null,"status":"closed","totalFiles":5,"totalBytes":1024,)"
            R"("errorMessage":null,"createdAt":"2024-01-01T00:00:00+00:00",)"
            R"("updatedAt":"2024-01-02T00:00:00.5+00:00"},)"
            R"("counts":{"total":5,"completed":2,"failed":1,"pending":2,"completedBytes":300}})");

  upload.session.server_session_id = "srv";
  upload.session.error_message = "UPLOAD_SESSION_CLOSED:GONE";
  // The session alone serialises with the same keys, and optionals that are set are written as
  // strings.
  auto json = upload::to_json(upload.session);
  EXPECT_EQ(json["serverSessionId"], "srv");
  EXPECT_EQ(json["errorMessage"], "UPLOAD_SESSION_CLOSED:GONE");
}

TEST(FailedUploadFileJson, NameAndErrorPerFileInOrderNullWithoutError) {
  db::UploadFile with_error;
  with_error.filename = "a.jpg";
  with_error.error_message = "HTTP 403";
  db::UploadFile without_error;
  without_error.filename = "b.png";
  // Each failed file yields its filename and error; a missing error is written as null, and an
  // empty list gives [].
  const auto entries = upload::failed_upload_files({with_error, without_error});
  EXPECT_EQ(upload::to_json_array(entries).dump(),
            R"([{"filename":"a.jpg","error":"HTTP 403"},{"filename":"b.png","error":null}])");
  EXPECT_EQ(upload::to_json_array(std::vector<upload::FailedUploadFile>{}).dump(), "[]");
}

}  // namespace
}  // namespace arv
