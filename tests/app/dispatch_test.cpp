/*
 * Exercises command dispatch through a test harness that reports, for each call, whether the name
 * was handled, how many replies it produced and on which side they arrived. Names must match the
 * command table exactly, and some commands answer before the call returns while others answer
 * later from the runtime. Argument decoding failures come back as one error text naming the key,
 * the command and the reason, while keys the command does not read are ignored. Each test sets up
 * a TestDatabase before the harness.
 */
#include <gtest/gtest.h>

#include "fixtures/command_harness.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

using nlohmann::json;

TEST(Dispatch, NamesOutsideTheTableAreNotHandled) {
  test::TestDatabase database;
  test::CommandHarness h;
  // Near misses (singular form, wrong case, trailing space, empty, plugin-style name) show that
  // lookup does no normalising, so none of these produce a reply.
  for (const char* name :
       {"get_setting", "GET_SETTINGS", "get_settings ", "", "plugin:event|listen"}) {
    auto result = h.call(name);
    EXPECT_FALSE(result.handled) << name;
    EXPECT_EQ(result.replies, 0) << name;
  }
}

TEST(Dispatch, SynchronousCommandsAnswerOnTheCallerBeforeReturning) {
  test::TestDatabase database;
  test::CommandHarness h;
  // These four commands reply exactly once, and they do it on the calling thread before call
  // returns.
  for (const char* name :
       {"get_settings", "list_download_history", "clear_download_history", "save_settings"}) {
    auto result = h.call(name);
    EXPECT_TRUE(result.handled) << name;
    EXPECT_EQ(result.replies, 1) << name;
    EXPECT_TRUE(result.answered_on_caller) << name;
  }
}

TEST(Dispatch, AsynchronousCommandsAnswerLaterFromTheRuntime) {
  test::TestDatabase database;
  test::CommandHarness h;
  // Queues an answer with no selection for the dialog that pick_folder opens, so that command has
  // something to reply with.
  h.shell.queue_dialog_answer(std::nullopt);
  // The arguments decode cleanly, so these cases test only where the reply comes from. Whether the
  // reply is an ok or an error answer is not checked.
  const std::pair<const char*, json> calls[] = {
      {"open_in_explorer", {{"path", "relative"}}},
      {"open_history_folder", {{"historyId", "x"}}},
      {"pick_folder", json::object()},
  };
  for (const auto& [name, args] : calls) {
    auto result = h.call(name, args);
    EXPECT_TRUE(result.handled) << name;
    EXPECT_EQ(result.replies, 1) << name;
    EXPECT_FALSE(result.answered_on_caller) << name;
    EXPECT_TRUE(result.answered_on_runtime) << name;
  }
}

TEST(Dispatch, ArgumentsThatFailToDecodeAreAnsweredWithKeyCommandAndReason) {
  test::TestDatabase database;
  test::CommandHarness h;
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // The expected texts follow "invalid args `<key>` for command `<command>`: <reason>". Key lookup
  // is case-sensitive ("historyid" counts as missing), and any floating value is refused, even
  // 1.0. 9223372036854775808 is one past the i64 maximum, so it fails as an invalid value rather
  // than an invalid type.
  const Case cases[] = {
      {"open_in_explorer", json::object(),
       "invalid args `path` for command `open_in_explorer`: command open_in_explorer missing "
       "required key path"},
      {"open_in_explorer",
       {{"path", nullptr}},
       "invalid args `path` for command `open_in_explorer`: invalid type: null, expected a string"},
      {"open_in_explorer",
       {{"path", 5}},
       "invalid args `path` for command `open_in_explorer`: invalid type: integer `5`, expected a "
       "string"},
      {"open_history_folder",
       {{"historyid", "x"}},
       "invalid args `historyId` for command `open_history_folder`: command open_history_folder "
       "missing required key historyId"},
      {"list_download_history",
       {{"limit", 2.5}},
       "invalid args `limit` for command `list_download_history`: invalid type: floating point "
       "`2.5`, expected i64"},
      {"list_download_history",
       {{"limit", "100"}},
       "invalid args `limit` for command `list_download_history`: invalid type: string \"100\", "
       "expected i64"},
      {"list_download_history",
       {{"limit", 1.0}},
       "invalid args `limit` for command `list_download_history`: invalid type: floating point "
       "`1.0`, expected i64"},
      {"list_download_history",
       {{"offset", 9223372036854775808ULL}},
       "invalid args `offset` for command `list_download_history`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      // The first failing argument in table order is the one answered.
      {"list_download_history",
       {{"limit", "x"}, {"offset", "y"}},
       "invalid args `limit` for command `list_download_history`: invalid type: string \"x\", "
       "expected i64"},
      {"save_settings", json::object(),
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
  };
  for (const Case& c : cases) {
    // The dumped arguments tell apart the cases that share a command name.
    SCOPED_TRACE(c.args.dump());
    auto result = h.call(c.command, c.args);
    // A decode failure still counts as handled; only its answer is an error.
    ASSERT_TRUE(result.handled);
    EXPECT_EQ(h.error_text(result), c.error);
  }
}

TEST(Dispatch, UnknownArgumentKeysAreIgnored) {
  test::TestDatabase database;
  test::CommandHarness h;
  // batchId and a null x are extra keys and cause no decode error, so the call succeeds with an
  // array.
  auto result = h.call("list_download_history", {{"limit", 5}, {"batchId", 3}, {"x", nullptr}});
  EXPECT_EQ(h.ok_value(result), nlohmann::ordered_json::array());
  result = h.call("get_settings", {{"anything", true}});
  EXPECT_TRUE(h.ok_value(result).is_object());
}

}  // namespace
}  // namespace arv
