/*
 * Checks how replies from the batch service are read and written back. read_batch_list and
 * read_batch_detail take the raw body text and return either the record or an error message. Each
 * case below that breaks a rule makes the reader refuse the whole body. to_json writes a record
 * with exactly its listed keys in a fixed order, nulls for absent optional members and defaults
 * for absent optional lists. read_batch_list_filters reads the page's filter object from JSON that
 * is already parsed.
 */
#include "download/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arv::download {
namespace {

using nlohmann::json;

// Every listed key is filled, plus keys the record does not list (internalNote, extra), which must
// be dropped when the record is written back.
const std::string kFullBatch =
    R"({"id":"B-1","status":"READY_FOR_DOWNLOAD","createdAt":"2026-01-02T03:04:05Z",)"
    R"("packagedAt":"2026-01-02T04:00:00Z","submittedAt":"2026-01-03T00:00:00Z","orderCount":3,)"
    R"("itemCount":12,"hasManifest":true,"jobId":"J-1","jobName":"École","deliveryMode":"SCHOOL",)"
    R"("internalNote":"x","extra":{"deep":[1,2]}})";

// Only the required keys are given; the negative orderCount is accepted, so the count is signed
// and its sign is not checked.
const std::string kMinimalBatch =
    R"({"id":"B-2","status":"DOWNLOADED","createdAt":"c","orderCount":-1,"itemCount":0,)"
    R"("hasManifest":false})";

TEST(BatchRecords, ListIsWrittenWithExactlyItsKeysInOrder) {
  auto list = read_batch_list(
      R"({"batches":[)" + kFullBatch + "," + kMinimalBatch +
      R"(],"nextCursor":"c2","hasMore":true,"jobs":[{"id":"J-1","name":"École","n":1}],"total":99})");
  ASSERT_TRUE(list) << list.error();
  // The jobs entry loses its unlisted n member and total is not written at all; B-2's absent
  // optional members come out as null in their fixed slots.
  EXPECT_EQ(
      to_json(*list).dump(),
      R"({"batches":[{"id":"B-1","status":"READY_FOR_DOWNLOAD","createdAt":"2026-01-02T03:04:05Z",)"
      R"("packagedAt":"2026-01-02T04:00:00Z","submittedAt":"2026-01-03T00:00:00Z","orderCount":3,)"
      R"("itemCount":12,"hasManifest":true,"jobId":"J-1","jobName":"École","deliveryMode":"SCHOOL"},)"
      R"({"id":"B-2","status":"DOWNLOADED","createdAt":"c","packagedAt":null,"submittedAt":null,)"
      R"("orderCount":-1,"itemCount":0,"hasManifest":false,"jobId":null,"jobName":null,)"
      R"("deliveryMode":null}],"nextCursor":"c2","hasMore":true,"jobs":[{"id":"J-1","name":"École"}]})");

  // With only batches given, nextCursor comes out null, hasMore false and jobs empty.
  auto defaults = read_batch_list(R"({"batches":[]})");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(to_json(*defaults).dump(),
            R"({"batches":[],"nextCursor":null,"hasMore":false,"jobs":[]})");
  // An explicit null cursor reads as absent, the same as a missing one.
  auto null_cursor = read_batch_list(R"({"batches":[],"nextCursor":null})");
  ASSERT_TRUE(null_cursor) << null_cursor.error();
  EXPECT_FALSE(null_cursor->next_cursor);
}

TEST(BatchRecords, ListBreakingARuleIsRefusedWhole) {
  // Builds a body whose second batch is the minimal one with one more member: pop_back drops its
  // closing brace so the field can be appended before the object is closed again. The first batch
  // is valid, so a refusal shows the whole list fails over one bad entry.
  auto with = [](std::string field) {
    std::string batch = kMinimalBatch;
    batch.pop_back();
    return R"({"batches":[)" + kFullBatch + "," + batch + "," + field + "}]}";
  };
  // 2147483648 is one past the largest 32-bit signed value; 2.0 and 1e3 are whole numbers written
  // as floats and are still refused, so counts must arrive as JSON integers.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orderCount 2^31",
       R"({"batches":[{"id":"B","status":"s","createdAt":"c","orderCount":2147483648,"itemCount":0,"hasManifest":false}]})"},
      {"orderCount 2.0",
       R"({"batches":[{"id":"B","status":"s","createdAt":"c","orderCount":2.0,"itemCount":0,"hasManifest":false}]})"},
      {"itemCount 1e3",
       R"({"batches":[{"id":"B","status":"s","createdAt":"c","orderCount":1,"itemCount":1e3,"hasManifest":false}]})"},
      {"orderCount null",
       R"({"batches":[{"id":"B","status":"s","createdAt":"c","orderCount":null,"itemCount":0,"hasManifest":false}]})"},
      {"no hasManifest",
       R"({"batches":[{"id":"B","status":"s","createdAt":"c","orderCount":1,"itemCount":0}]})"},
      {"hasManifest as text",
       R"({"batches":[{"id":"B","status":"s","createdAt":"c","orderCount":1,"itemCount":0,"hasManifest":"true"}]})"},
      {"jobId a number", with(R"("jobId":5)")},
      {"duplicate id", with(R"("id":"again")")},
      {"no batches", R"({"nextCursor":"x"})"},
      {"batches null", R"({"batches":null})"},
      {"jobs null", R"({"batches":[],"jobs":null})"},
      {"hasMore null", R"({"batches":[],"hasMore":null})"},
      {"job without name", R"({"batches":[],"jobs":[{"id":"J"}]})"},
      {"trailing text", R"({"batches":[]} x)"},
      {"two records", R"({"batches":[]}{"batches":[]})"},
      {"not JSON", "<html>502</html>"},
      {"empty body", ""},
      {"array", "[]"},
  };
  for (const auto& [name, body] : cases) {
    auto list = read_batch_list(body);
    EXPECT_FALSE(list) << name;
  }
  // Spaces, CR, LF and tab around the single object are allowed, unlike any other trailing text.
  EXPECT_TRUE(read_batch_list(" \n{\"batches\":[]}\r\n\t "));
}

// A file entry with every required member, a negative componentPhotoCount that must survive
// unchanged, and an unlisted x that is dropped.
const std::string kFile =
    R"({"filename":"IMG_1.jpg","url":"https://s.example/1?sig=x","lineType":"PRINT",)"
    R"("quantity":2,"suggestedClientPath":"orders/1/IMG_1.jpg","componentPhotoCount":-4,"x":1})";

TEST(BatchRecords, DetailIsReadAndWrittenBack) {
  // The batch member is kept whole as any JSON value, so keys the record does not list, such as
  // ratio and nested, survive.
  auto detail = read_batch_detail(
      R"({"batch":{"status":"READY_FOR_DOWNLOAD","id":"B-1","orderCount":3,"ratio":1.5,"nested":{"b":1,"a":2}},)"
      R"("downloadUrls":{"IMG_1.jpg":"https://s.example/1"},"urlExpiresAt":"2026-01-01T00:00:00Z",)"
      R"("checksums":{"IMG_1.jpg":"ab12"},"files":[)" +
      kFile + "]}");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->checksums.at("IMG_1.jpg"), "ab12");
  ASSERT_EQ(detail->files.size(), 1u);
  EXPECT_EQ(detail->files[0].component_photo_count, -4);
  // The batch's keys come back in sorted order at every depth (nested's a before b), while the
  // detail's own keys and each file's keys keep their fixed order; absent optional file members
  // are written as null.
  EXPECT_EQ(
      to_json(*detail).dump(),
      R"({"batch":{"id":"B-1","nested":{"a":2,"b":1},"orderCount":3,"ratio":1.5,"status":"READY_FOR_DOWNLOAD"},)"
      R"("downloadUrls":{"IMG_1.jpg":"https://s.example/1"},"urlExpiresAt":"2026-01-01T00:00:00Z",)"
      R"("checksums":{"IMG_1.jpg":"ab12"},"files":[{"filename":"IMG_1.jpg","url":"https://s.example/1?sig=x",)"
      R"("lineType":"PRINT","orderId":null,"orderNumber":null,"quantity":2,"labSku":null,)"
      R"("suggestedClientPath":"orders/1/IMG_1.jpg","collageRenderId":null,"componentPhotoCount":-4,)"
      R"("sheetGroupId":null}]})");

  // batch may be null, an array or a number; absent checksums and files are written as an empty
  // object and an empty list.
  for (std::string batch : {"null", "[1,\"a\"]", "7"}) {
    auto any =
        read_batch_detail(R"({"batch":)" + batch + R"(,"downloadUrls":{},"urlExpiresAt":"t"})");
    ASSERT_TRUE(any) << batch << ": " << any.error();
    EXPECT_EQ(to_json(*any).dump(),
              R"({"batch":)" + batch +
                  R"(,"downloadUrls":{},"urlExpiresAt":"t","checksums":{},"files":[]})");
  }
}

TEST(BatchRecords, DetailBreakingARuleIsRefusedWhole) {
  // Any of these refuses the whole detail: a missing required member, a null where a map needs
  // text, a null in place of an optional map or list, a repeated key in a file, a float quantity,
  // or one past the largest signed 64-bit value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no urlExpiresAt", R"({"batch":{},"downloadUrls":{}})"},
      {"no batch", R"({"downloadUrls":{},"urlExpiresAt":"t"})"},
      {"no downloadUrls", R"({"batch":{},"urlExpiresAt":"t"})"},
      {"null address", R"({"batch":{},"downloadUrls":{"a":null},"urlExpiresAt":"t"})"},
      {"null digest",
       R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","checksums":{"a":null}})"},
      {"checksums null", R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","checksums":null})"},
      {"files null", R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","files":null})"},
      {"repeated filename",
       R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","files":[{"filename":"a","filename":"b","url":"u","lineType":"P","quantity":1,"suggestedClientPath":"a"}]})"},
      {"file without lineType",
       R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","files":[{"filename":"a","url":"u","quantity":1,"suggestedClientPath":"a"}]})"},
      {"quantity 1.0",
       R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","files":[{"filename":"a","url":"u","lineType":"P","quantity":1.0,"suggestedClientPath":"a"}]})"},
      {"quantity beyond i64",
       R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","files":[{"filename":"a","url":"u","lineType":"P","quantity":9223372036854775808,"suggestedClientPath":"a"}]})"},
  };
  for (const auto& [name, body] : cases) EXPECT_FALSE(read_batch_detail(body)) << name;
}

TEST(BatchRecords, OnlyAListedKeyGivenTwiceFailsAReply) {
  const std::string batch =
      R"({"id":"B","status":"s","createdAt":"c","orderCount":1,"itemCount":0,"hasManifest":false)";
  const std::string file =
      R"({"filename":"a","url":"u","lineType":"P","quantity":1,"suggestedClientPath":"a")";
  // Unlisted keys are ignored whatever they hold, repeats (at any depth) included.
  const std::vector<std::string> lists = {
      R"({"batches":[],"total":1,"total":2})",
      R"({"batches":[)" + batch + R"(,"note":1,"note":{"x":1,"x":2}}]})",
      R"({"batches":[],"jobs":[{"id":"J","name":"n","n":1,"n":2}],"meta":{"a":[{"b":1,"b":2}]}})",
  };
  for (const auto& body : lists) EXPECT_TRUE(read_batch_list(body)) << body;
  // The same holds in a detail: the file's repeated x and the top-level repeated y are ignored,
  // and the file is kept.
  auto detail = read_batch_detail(R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","files":[)" +
                                  file + R"(,"x":1,"x":2}],"y":0,"y":0})");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->files.size(), 1u);

  struct Case {
    std::string body;
    std::string error;
    bool list = true;
  };
  // The message names the repeated key as written, whichever record it sits in; inside the batch
  // member, even a key in an object nested in an array counts.
  const Case refused[] = {
      {R"({"batches":[],"batches":[]})", "duplicate field `batches`"},
      {R"({"batches":[],"hasMore":true,"hasMore":false})", "duplicate field `hasMore`"},
      {R"({"batches":[],"jobs":[],"jobs":[]})", "duplicate field `jobs`"},
      {R"({"batches":[)" + batch + R"(,"status":"t"}]})", "duplicate field `status`"},
      {R"({"batches":[],"jobs":[{"id":"J","name":"n","name":"m"}]})", "duplicate field `name`"},
      {R"({"batch":{},"batch":{},"downloadUrls":{},"urlExpiresAt":"t"})", "duplicate field `batch`",
       false},
      // The batch is kept whole and its status decides the mark on the service.
      {R"({"batch":{"status":"A","status":"B"},"downloadUrls":{},"urlExpiresAt":"t"})",
       "duplicate field `status`", false},
      {R"({"batch":[{"a":{"b":1,"b":1}}],"downloadUrls":{},"urlExpiresAt":"t"})",
       "duplicate field `b`", false},
      // Map keys are file names: one named twice is ambiguous.
      {R"({"batch":{},"downloadUrls":{"a":"u","a":"v"},"urlExpiresAt":"t"})", "duplicate field `a`",
       false},
      {R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","checksums":{"a":"1","a":"2"}})",
       "duplicate field `a`", false},
      {R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","checksums":{},"checksums":{}})",
       "duplicate field `checksums`", false},
      {R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","files":[],"files":[]})",
       "duplicate field `files`", false},
      {R"({"batch":{},"downloadUrls":{},"urlExpiresAt":"t","files":[)" + file +
           R"(,"quantity":2}]})",
       "duplicate field `quantity`", false},
  };
  for (const auto& c : refused) {
    std::string error =
        c.list ? read_batch_list(c.body).error() : read_batch_detail(c.body).error();
    EXPECT_EQ(error, c.error) << c.body;
  }
}

TEST(BatchRecords, FiltersFromThePage) {
  // q is kept untrimmed, a null status reads as absent and the unknown key other is ignored.
  auto blanks = read_batch_list_filters(json::parse(R"({"q":"   ","status":null,"other":5})"));
  ASSERT_TRUE(blanks) << blanks.error();
  EXPECT_EQ(blanks->q, "   ");
  EXPECT_FALSE(blanks->status);

  auto all = read_batch_list_filters(json::parse(
      R"({"delivery":"HOME","q":"a","dateFrom":"2026-01-01","dateTo":"2026-01-31","jobId":"J","status":"S"})"));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->delivery, "HOME");
  EXPECT_EQ(all->date_from, "2026-01-01");
  EXPECT_EQ(all->date_to, "2026-01-31");
  EXPECT_EQ(all->job_id, "J");

  // A wrong type is refused with a message naming the type and value found and the type expected;
  // a null or non-object input names the struct expected instead.
  auto number = read_batch_list_filters(json::parse(R"({"q":5})"));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_batch_list_filters(json(nullptr)).error(),
            "invalid type: null, expected struct BatchListFilters");
  auto not_object = read_batch_list_filters(json("x"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "invalid type: string \"x\", expected struct BatchListFilters");
}

}  // namespace
}  // namespace arv::download
