/*
 * Checks that handover_line turns the argument list and the working folder into one newline-ended
 * JSON object with "args" and "cwd". Bytes that are not valid UTF-8 come out replaced, so they
 * cannot break the JSON.
 */
#include "platform/handover.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace arv::platform {
namespace {

TEST(Handover, ArgumentsAndFolderGoOutAsOneJsonLineEvenWhenNotUtf8) {
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> args_out;
    std::string cwd_out;
  };
  // Each invalid byte gets these three bytes in its place, and a sequence cut short gets one fffd
  // for the whole fragment, as the second case expects.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {{"arvelune", "--flag", "caf\xC3\xA9"},
       "/home/studio",
       {"arvelune", "--flag", "caf\xC3\xA9"},
       "/home/studio"},
      // Latin-1 bytes from an old file system, a lone continuation byte, a cut sequence.
      {{"arvelune", "caf\xE9", "\x80x", "a\xE2\x82"},
       "/photos/\xFF"
       "lot",
       {"arvelune", "caf" + fffd, fffd + "x", "a" + fffd},
       "/photos/" + fffd + "lot"},
      {{}, "", {}, ""},
  };
  for (const auto& c : cases) {
    const std::string line = handover_line(c.args, c.cwd);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    const auto message = nlohmann::json::parse(line);
    EXPECT_EQ(message.at("args").get<std::vector<std::string>>(), c.args_out);
    EXPECT_EQ(message.at("cwd").get<std::string>(), c.cwd_out);
  }
}

}  // namespace
}  // namespace arv::platform
