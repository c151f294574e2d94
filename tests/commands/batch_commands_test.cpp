/*
 * Drives the batch commands through the dispatcher with no stored sign-in. Argument parsing runs
 * first, and each well-formed call then fails with the sign-in code.
 */
#include <gtest/gtest.h>

#include "fixtures/command_harness.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

using nlohmann::json;

TEST(BatchCommands, SignedOutUserGetsTheCodeFromEveryCommand) {
  test::TestDatabase database;  // no stored sign-in
  test::CommandHarness h;
  // Null cursor and filters, blank search text and an unknown extra argument are all accepted, so
  // each call gets as far as the sign-in check.
  const std::vector<std::pair<std::string, json>> calls = {
      {"fetch_batch_list", json::object()},
      {"fetch_batch_list", {{"cursor", nullptr}, {"filters", nullptr}}},
      {"fetch_batch_list", {{"cursor", "c"}, {"filters", {{"q", "  "}, {"status", nullptr}}}}},
      {"fetch_batch_detail", {{"batchId", "B-1"}}},
      {"update_batch_status", {{"batchId", "B-1"}, {"status", "FULFILLED"}, {"extra", 1}}},
  };
  for (const auto& [command, args] : calls) {
    auto result = h.call(command, args);
    EXPECT_TRUE(result.answered_on_runtime) << command;
    // The sign-in failure is the bare code, with no command-specific prefix.
    EXPECT_EQ(h.error_text(result), "AUTH_NOT_AUTHENTICATED") << command << " " << args.dump();
  }
}

TEST(BatchCommands, BadArgumentsAreRefusedBeforeAnythingRuns) {
  test::TestDatabase database;
  test::CommandHarness h;
  // Each text names the first bad argument and the command, then the parser's message. With a
  // valid batchId, the missing status is reported, and a null batchId is a type error, not a
  // missing key.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"fetch_batch_detail", json::object(),
       "invalid args `batchId` for command `fetch_batch_detail`: command fetch_batch_detail "
       "missing required key batchId"},
      {"fetch_batch_detail",
       {{"batchId", 5}},
       "invalid args `batchId` for command `fetch_batch_detail`: invalid type: integer `5`, "
       "expected a string"},
      {"update_batch_status",
       {{"batchId", "B-1"}},
       "invalid args `status` for command `update_batch_status`: command update_batch_status "
       "missing required key status"},
      {"update_batch_status",
       {{"batchId", nullptr}, {"status", "X"}},
       "invalid args `batchId` for command `update_batch_status`: invalid type: null, expected a "
       "string"},
      {"fetch_batch_list",
       {{"cursor", 5}},
       "invalid args `cursor` for command `fetch_batch_list`: invalid type: integer `5`, expected "
       "a string"},
      {"fetch_batch_list",
       {{"filters", {{"q", 5}}}},
       "invalid args `filters` for command `fetch_batch_list`: invalid type: integer `5`, "
       "expected a string"},
      {"fetch_batch_list",
       {{"filters", "READY"}},
       "invalid args `filters` for command `fetch_batch_list`: invalid type: string \"READY\", "
       "expected struct BatchListFilters"},
  };
  // No one is signed in here either, so an argument that slipped through would give the sign-in
  // code and fail the comparison.
  for (const auto& [command, args, text] : cases)
    EXPECT_EQ(h.error_text(h.call(command, args)), text) << command << " " << args.dump();
}

}  // namespace
}  // namespace arv
