/*
 * Checks the two batch API URL builders. build_batch_list_url adds filters and a cursor to the
 * batches path as a query, and build_batch_url adds an id as a single path segment. The expected
 * strings fix the order of the query keys, the trimming of values, their percent-encoding and the
 * rule that blank values add nothing.
 */
#include <gtest/gtest.h>

#include "download/batch_api.h"

namespace arv::download {
namespace {

const std::string kBase = "https://app.arvelune.example";

TEST(BatchListUrl, QueryKeysInFixedOrderTrimmedAndPercentEncoded) {
  EXPECT_EQ(build_batch_list_url(kBase, std::nullopt, std::nullopt),
            kBase + "/api/self-fulfill/batches");

  BatchListFilters f;
  f.delivery = "HOME";  // set before q: the query still starts with q
  f.q =
      " \t\xC2\xA0"
      "Élève café\xE3\x80\x80 ";
  f.status = "READY_FOR_DOWNLOAD";
  // The keys come out as q, status, delivery, cursor. The characters around the words of q are
  // dropped, its inner space becomes %20, and each accented letter appears as its percent-encoded
  // UTF-8 bytes.
  EXPECT_EQ(build_batch_list_url(kBase, "abc", f),
            kBase +
                "/api/self-fulfill/batches?q=%C3%89l%C3%A8ve%20caf%C3%A9&status=READY_FOR_DOWNLOAD"
                "&delivery=HOME&cursor=abc");

  BatchListFilters all;
  all.q = "a&b=c";
  all.date_from = "2026-01-01";
  all.date_to = "2026-01-31";
  all.job_id = "job/1?x";
  all.status = "READY FOR";
  all.delivery = "SCHOOL#1";
  // Each reserved character in a value or the cursor is encoded, such as &, =, /, ?, #, + and
  // space, so no value can end early or start a new key.
  EXPECT_EQ(build_batch_list_url(kBase, "+/=", all),
            kBase +
                "/api/self-fulfill/batches?q=a%26b%3Dc&dateFrom=2026-01-01&dateTo=2026-01-31"
                "&jobId=job%2F1%3Fx&status=READY%20FOR&delivery=SCHOOL%231&cursor=%2B%2F%3D");
}

TEST(BatchListUrl, BlankAndAbsentValuesAddNothing) {
  BatchListFilters blanks;
  blanks.q = "   ";
  blanks.job_id = "";
  blanks.date_to = "\n\t";
  // A cursor made of only a space counts as absent, just like the blank filters.
  EXPECT_EQ(build_batch_list_url(kBase, std::string(" "), blanks),
            kBase + "/api/self-fulfill/batches");
  EXPECT_EQ(build_batch_list_url(kBase, std::nullopt, blanks), kBase + "/api/self-fulfill/batches");
  BatchListFilters only_date;
  only_date.date_to = " 2026-02-01 ";
  EXPECT_EQ(build_batch_list_url(kBase, std::nullopt, only_date),
            kBase + "/api/self-fulfill/batches?dateTo=2026-02-01");
}

TEST(BatchUrl, IdIsOnePathSegment) {
  EXPECT_EQ(build_batch_url(kBase, "B-1"), kBase + "/api/self-fulfill/batches/B-1");
  // The slashes are encoded too, so an id holding .. stays one segment under the batches path.
  EXPECT_EQ(build_batch_url(kBase, "a/../b c"), kBase + "/api/self-fulfill/batches/a%2F..%2Fb%20c");
}

}  // namespace
}  // namespace arv::download
