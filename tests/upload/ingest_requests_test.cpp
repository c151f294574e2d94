// What the upload client sends: items, chunks, paths and form bodies, byte for byte.
#include "upload/ingest_requests.h"

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/encoding.h"
#include "upload/ingest_records.h"

namespace arv::upload {
namespace {

// Builds `count` items named `name_length` letters 'a' plus ".jpg", with sizes 1000, 1001 and so
// on. Up to 9000 items the sizes keep four digits, so every item serializes to the same number of
// bytes.
std::vector<PresignFile> items_named(std::size_t count, std::size_t name_length) {
  std::vector<PresignFile> items;
  for (std::size_t i = 0; i < count; ++i)
    items.push_back(new_upload_file(std::string(name_length, 'a') + ".jpg", 1000 + i));
  return items;
}

// Serializes a one-item list and drops the 2 bytes of "[" and "]". What is left is the object
// alone, without the comma that separates it from a neighbour.
std::size_t item_length(const PresignFile& item) {
  return serialize_presign_files({item}).value().size() - 2;  // without the brackets
}

// Only the text after the last dot of the last path component counts as the extension, and it must
// match exactly apart from ASCII case. A dot at the start of a component gives no extension, and
// so do a trailing space and full-width letters. Anything unknown falls back to
// application/octet-stream.
TEST(MimeTypeForName, ExtensionOfTheLastComponentIgnoringAsciiCase) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"a.jpg", "image/jpeg"},
      {"B.JPG", "image/jpeg"},
      {"c.Jpeg", "image/jpeg"},
      {"d.png", "image/png"},
      {"scan.TIF", "image/tiff"},
      {"scan.tiff", "image/tiff"},
      {"e.webp", "image/webp"},
      {"archive.tar.png", "image/png"},
      {"dir.jpg/raw", "application/octet-stream"},
      {"dir/x.jpg", "image/jpeg"},
      {".jpg", "application/octet-stream"},
      {"dir/.png", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"photo.", "application/octet-stream"},
      {"photo.heic", "application/octet-stream"},
      {"photo.jpg ", "application/octet-stream"},
      {"photo.ＪＰＧ", "application/octet-stream"},  // only ASCII letters fold
      {"", "application/octet-stream"},
  };
  // The streamed name is added to the failure message, so a failed case shows which input broke.
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_name(c.name), c.type) << c.name;
}

TEST(PresignFiles, ItemsAreWrittenCompactInKeyOrder) {
  const std::vector<PresignFile> items = {new_upload_file("IMG 1.JPG", 1234),
                                          new_upload_file("é\"\\\n\x01\x7f.png", 0),
                                          new_upload_file("raw.cr2", 18446744073709551615ull)};
  // The content type comes from the name: "IMG 1.JPG" gets image/jpeg even though the extension is
  // upper case.
  EXPECT_EQ(items[0], (PresignFile{"IMG 1.JPG", "image/jpeg", 1234}));
  EXPECT_EQ(serialize_presign_files(items).value(),
            "[{\"filename\":\"IMG 1.JPG\",\"contentType\":\"image/jpeg\",\"fileSizeBytes\":1234},"
            "{\"filename\":\"é\\\"\\\\\\n\\u0001\x7f.png\",\"contentType\":\"image/png\","
            "\"fileSizeBytes\":0},"
            "{\"filename\":\"raw.cr2\",\"contentType\":\"application/octet-stream\","
            "\"fileSizeBytes\":18446744073709551615}]");
  EXPECT_EQ(serialize_presign_files({}).value(), "[]");
  // A name that is not UTF-8 cannot be announced: the writer says why.
  auto broken = serialize_presign_files({new_upload_file("bad\xff.jpg", 1)});
  // The result holds either the JSON text or an error string. Here it is the error, and its text
  // must mention UTF-8.
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("UTF-8"), std::string::npos) << broken.error();
}

TEST(ChunkPresignRequests, ByCount) {
  const auto items = items_named(120, 8);
  // The ranges are half-open [begin, end): 120 items at 50 a range give 50, 50 and a last range of
  // 20.
  EXPECT_EQ(chunk_presign_requests(items, 50),
            (std::vector<IndexRange>{{0, 50}, {50, 100}, {100, 120}}));
  EXPECT_EQ(chunk_presign_requests(items_named(100, 8), 50),
            (std::vector<IndexRange>{{0, 50}, {50, 100}}));
  // A limit of 0 yields one item per range.
  EXPECT_EQ(chunk_presign_requests(items_named(3, 8), 0),
            (std::vector<IndexRange>{{0, 1}, {1, 2}, {2, 3}}));
  // Asking for 500 still gives ranges of 200, so a larger count limit acts as 200. Items of this
  // size are far from the byte limit, so only the count cuts here.
  EXPECT_EQ(chunk_presign_requests(items_named(450, 8), 500),
            (std::vector<IndexRange>{{0, 200}, {200, 400}, {400, 450}}));
  EXPECT_EQ(chunk_presign_requests(items_named(1, 8), 1), (std::vector<IndexRange>{{0, 1}}));
  // No items give no ranges, not one empty range.
  EXPECT_TRUE(chunk_presign_requests({}, 50).empty());
}

// An item whose JSON object is exactly `n` bytes (its separator comes on top).
PresignFile item_of_length(std::size_t n) {
  // Measures the fixed overhead of an object with an empty name and size 0, then pads the name
  // with ASCII 'x' (one byte each) up to `n`. `n` must be at least that overhead.
  const std::size_t base = item_length(new_upload_file("", 0));
  return new_upload_file(std::string(n - base, 'x'), 0);
}

TEST(ChunkPresignRequests, ByTheEstimatedSizeAtItsEdges) {
  // 1250 bytes an item with its separator: 199 make 2 + 248,750 bytes, a 200th would make
  // 250,002; at 1249 bytes, 200 fit (249,802) and the count limit cuts first.
  EXPECT_EQ(chunk_presign_requests(std::vector<PresignFile>(250, item_of_length(1249)), 500),
            (std::vector<IndexRange>{{0, 199}, {199, 250}}));
  EXPECT_EQ(chunk_presign_requests(std::vector<PresignFile>(250, item_of_length(1248)), 500),
            (std::vector<IndexRange>{{0, 200}, {200, 250}}));

  // Two items: 2 + (a + 1) + (b + 1) may reach 250,000 exactly, not one byte more.
  const auto first = item_of_length(100'000);
  // 2 + 100,001 + 149,997 = 250,000, which fits, so both items share one range.
  EXPECT_EQ(chunk_presign_requests({first, item_of_length(149'996)}, 50),
            (std::vector<IndexRange>{{0, 2}}));
  // One byte more makes 250,001, so the second item starts its own range.
  EXPECT_EQ(chunk_presign_requests({first, item_of_length(149'997)}, 50),
            (std::vector<IndexRange>{{0, 1}, {1, 2}}));

  // An item larger than the limit alone forms its own range; its neighbours go on as usual.
  const auto huge = item_of_length(300'000);
  const auto small = new_upload_file("s.jpg", 1);
  EXPECT_EQ(chunk_presign_requests({huge}, 50), (std::vector<IndexRange>{{0, 1}}));
  // The range before the oversized item is closed at it, the oversized item stands alone, and the
  // two small items after it share the third range.
  EXPECT_EQ(chunk_presign_requests({small, huge, small, small}, 50),
            (std::vector<IndexRange>{{0, 1}, {1, 2}, {2, 4}}));
}

// Splits a count of assets into half-open ranges of at most 200, in index order. A count of 0
// gives no ranges.
TEST(AssetStatusRanges, RunsOfTwoHundredInOrder) {
  EXPECT_TRUE(asset_status_ranges(0).empty());
  EXPECT_EQ(asset_status_ranges(1), (std::vector<IndexRange>{{0, 1}}));
  EXPECT_EQ(asset_status_ranges(200), (std::vector<IndexRange>{{0, 200}}));
  EXPECT_EQ(asset_status_ranges(201), (std::vector<IndexRange>{{0, 200}, {200, 201}}));
  EXPECT_EQ(asset_status_ranges(450), (std::vector<IndexRange>{{0, 200}, {200, 400}, {400, 450}}));
}

TEST(IngestPaths, IdsAndCursorsArePercentEncoded) {
  EXPECT_EQ(ingest_path("job-1"), "/api/admin/ingest/job-1/credentials");
  // '/', space and non-ASCII bytes are percent-encoded, with "é" encoded byte by byte as %C3%A9,
  // while '~' stays as it is.
  EXPECT_EQ(ingest_path("a/b c~é"), "/api/admin/ingest/a%2Fb%20c~%C3%A9/credentials");
  EXPECT_EQ(session_status_path("srv 1/..?#"),
            "/api/desktop/upload/sessions/srv%201%2F..%3F%23/status");
  // Without a cursor the query carries only take=100.
  EXPECT_EQ(upload_jobs_path(std::nullopt), "/api/desktop/upload/jobs?take=100");
  EXPECT_EQ(upload_jobs_path("j+100/=="),
            "/api/desktop/upload/jobs?take=100&cursor=j%2B100%2F%3D%3D");
  // An empty cursor still adds "cursor=", so an empty string and no cursor give different paths.
  EXPECT_EQ(upload_jobs_path(""), "/api/desktop/upload/jobs?take=100&cursor=");
}

// The form encoder turns a space into '+' and encodes '~' as %7E, unlike the path encoder, while
// '*' stays. The fields come out in the order they are built, with intent first.
TEST(IngestForms, EachIntentByteForByte) {
  const auto files = serialize_presign_files({new_upload_file("IMG 1.jpg", 12)}).value();
  EXPECT_EQ(form_urlencode(credentials_form(files, std::nullopt)),
            "intent=get-credentials&files=%5B%7B%22filename%22%3A%22IMG+1.jpg%22%2C%22contentType"
            "%22%3A%22image%2Fjpeg%22%2C%22fileSizeBytes%22%3A12%7D%5D");
  // sessionId is appended only when one is given.
  EXPECT_EQ(form_urlencode(credentials_form("[]", "srv 1")),
            "intent=get-credentials&files=%5B%5D&sessionId=srv+1");
  EXPECT_EQ(form_urlencode(refresh_upload_url_form("a*1~")),
            "intent=refresh-upload-url&assetId=a*1%7E");
  EXPECT_EQ(form_urlencode(confirm_upload_form("a-1")), "intent=confirm-upload&assetId=a-1");
  EXPECT_EQ(form_urlencode(asset_statuses_form({"a1", "b 2", "é"}).value()),
            "intent=asset-statuses&assetIds=%5B%22a1%22%2C%22b+2%22%2C%22%C3%A9%22%5D");
  EXPECT_EQ(form_urlencode(asset_statuses_form({}).value()),
            "intent=asset-statuses&assetIds=%5B%5D");
  // A truncated UTF-8 sequence in any id makes the whole form fail instead of sending a broken
  // list.
  EXPECT_FALSE(asset_statuses_form({"ok", "bad\xc3"}));
}

// kind is network, except that a network error reporting a stall gives stall. A local-file error
// gives abort, and the rest give http. httpStatus is added for storage (its own code), a closed
// session (409), rate limiting (429) and unauthorized (401), but not for a protocol error.
TEST(IngestForms, FailureReportsNameAStatusOnlyWhenTheErrorHasOne) {
  struct Case {
    ApiError error;
    std::uint32_t attempt;
    const char* body;
  };
  const Case cases[] = {
      {ApiError::network("connection reset"), 2,
       "intent=report-upload-failure&assetId=a1&phase=s3-upload&kind=network&attempt=2"},
      {ApiError::network("stalled for 120s"), 3,
       "intent=report-upload-failure&assetId=a1&phase=s3-upload&kind=stall&attempt=3"},
      {ApiError::storage(503), 1,
       "intent=report-upload-failure&assetId=a1&phase=s3-upload&kind=http&attempt=1&httpStatus="
       "503"},
      {ApiError::session_closed("SESSION_NOT_FOUND", std::nullopt, std::nullopt), 9,
       "intent=report-upload-failure&assetId=a1&phase=s3-upload&kind=http&attempt=9&httpStatus="
       "409"},
      {ApiError::rate_limited(60), 4294967295u,
       "intent=report-upload-failure&assetId=a1&phase=s3-upload&kind=http&attempt=4294967295"
       "&httpStatus=429"},
      {ApiError::local_file("size changed (10 → 11 bytes)"), 1,
       "intent=report-upload-failure&assetId=a1&phase=s3-upload&kind=abort&attempt=1"},
      {ApiError::protocol("attempt budget exhausted"), 9,
       "intent=report-upload-failure&assetId=a1&phase=s3-upload&kind=http&attempt=9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencode(failure_report_form("a1", "s3-upload", c.error, c.attempt)), c.body);
  }
  // The phase text is passed through unchanged, so the same mapping holds outside the s3-upload
  // phase.
  EXPECT_EQ(
      form_urlencode(failure_report_form("a1", "confirm-upload", ApiError::unauthorized(), 1)),
      "intent=report-upload-failure&assetId=a1&phase=confirm-upload&kind=http&attempt=1"
      "&httpStatus=401");
}

// Listing goes on only when the page says more, carries a cursor and that cursor differs from the
// previous one. It also stops once page 50 has been read.
TEST(NextJobsCursor, GoesOnOnlyWithANewCursorAndAtMostFiftyPages) {
  auto page = [](bool more, std::optional<std::string> next) {
    Page p;
    p.has_more = more;
    p.next_cursor = std::move(next);
    return p;
  };
  EXPECT_EQ(next_jobs_cursor(page(true, "c1"), std::nullopt, 1), "c1");
  EXPECT_EQ(next_jobs_cursor(page(true, "c2"), "c1", 2), "c2");
  // An empty cursor counts as new against no previous cursor, so it is returned.
  EXPECT_EQ(next_jobs_cursor(page(true, ""), std::nullopt, 1), "");
  EXPECT_EQ(next_jobs_cursor(page(false, "c2"), "c1", 2), std::nullopt);
  EXPECT_EQ(next_jobs_cursor(page(true, std::nullopt), "c1", 2), std::nullopt);
  EXPECT_EQ(next_jobs_cursor(page(true, "c1"), "c1", 2), std::nullopt);  // the same cursor again
  EXPECT_EQ(next_jobs_cursor(page(true, "c50"), "c49", 49), "c50");
  EXPECT_EQ(next_jobs_cursor(page(true, "c51"), "c50", 50), std::nullopt);

  // Driving the listing by the rule: pages 1..∞ all saying "more" stop after the fiftieth.
  std::optional<std::string> cursor;
  std::size_t pages = 0;
  // Each page brings a fresh cursor, so only the page limit can end the loop. At the fiftieth page
  // next_jobs_cursor returns nothing.
  do {
    ++pages;
    cursor = next_jobs_cursor(page(true, "c" + std::to_string(pages)), cursor, pages);
  } while (cursor);
  EXPECT_EQ(pages, 50u);
}

}  // namespace
}  // namespace arv::upload
