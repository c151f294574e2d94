/*
 * Checks that a record logged with no sink installed is dropped, and that a LogCapture then holds
 * exactly the later warning, with its level, target and formatted message.
 */
#include <gtest/gtest.h>

#include "fixtures/log_capture.h"

namespace arv {
namespace {

TEST(Log, NothingIsWrittenWithoutASinkAndACaptureSeesRecords) {
  log::info(log::kApp, "before {}", 1);  // no sink: dropped
  test::LogCapture capture;
  log::warn(log::kApp, "Marked {} stale download(s) as interrupted", 2);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "arvelune_desktop");
  EXPECT_EQ(records[0].message, "Marked 2 stale download(s) as interrupted");
}

}  // namespace
}  // namespace arv
