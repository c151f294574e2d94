/*
 * Checks the download-progress event. to_json writes a DownloadProgress's counts and status under
 * fixed keys in a fixed order, and adds localPath last only when the run's folder is set.
 * emit_download_progress hands each payload to the shell under the event name, in the order the
 * calls were made.
 */
#include "download/progress.h"

#include <limits>

#include <gtest/gtest.h>

#include "fixtures/fake_shell.h"

namespace arv::download {
namespace {

TEST(DownloadProgressEvent, PayloadKeysAndOrder) {
  DownloadProgress progress{"B-1/é", 2, 3, 1, "downloading"};
  EXPECT_EQ(to_json(progress).dump(),
            R"({"batchId":"B-1/é","completedFiles":2,"totalFiles":3,"failedFiles":1,)"
            R"("status":"downloading"})");

  // The largest 64-bit unsigned count must come out as that exact integer, so the counts are not
  // narrowed to a signed or floating type on their way to JSON.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  DownloadProgress final_event{"B-2", max, max, 0, "cancelled"};
  EXPECT_EQ(to_json(final_event).dump(),
            R"({"batchId":"B-2","completedFiles":18446744073709551615,)"
            R"("totalFiles":18446744073709551615,"failedFiles":0,"status":"cancelled"})");
  EXPECT_STREQ(kDownloadProgressEvent, "download-progress");

  // The run's folder, once known, comes last.
  DownloadProgress with_folder{"B-3", 1, 2, 0, "downloading", "/photos/B-3"};
  EXPECT_EQ(to_json(with_folder).dump(),
            R"({"batchId":"B-3","completedFiles":1,"totalFiles":2,"failedFiles":0,)"
            R"("status":"downloading","localPath":"/photos/B-3"})");
}

TEST(DownloadProgressEvent, ReachesThePageInOrder) {
  arv::test::FakeShell shell;
  emit_download_progress(shell, {"B-1", 1, 3, 0, "downloading"});
  emit_download_progress(shell, {"B-1", 3, 3, 0, "completed"});
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "download-progress");
  EXPECT_EQ(events[1].payload.dump(),
            R"({"batchId":"B-1","completedFiles":3,"totalFiles":3,"failedFiles":0,)"
            R"("status":"completed"})");
}

}  // namespace
}  // namespace arv::download
