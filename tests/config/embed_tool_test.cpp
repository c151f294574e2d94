// The build step that embeds the page, run on a small page folder.
#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures/child_process.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;

namespace {

fs::path tool() {
  return arv::test::build_path("arvelune-embed-assets");
}

// Runs the tool with the page folder and the output file as arguments. A failed start or a missing
// exit code both come back as -1, so only a real 0 counts as success.
int run_tool(const fs::path& in, const fs::path& out) {
  auto tool_run =
      arv::test::ChildProcess::start({tool().string(), in.string(), out.string()}, {}, false);
  if (!tool_run) return -1;
  return tool_run->wait().value_or(-1);
}

// The generated source is checked as text. Each file is keyed by its path from the page root. The
// external script and the inline script both get a sha256 source string, and the uppercase SCRIPT
// tag is still found.
TEST(EmbedTool, KeysEveryFileAndHashesScriptsAndInlineScripts) {
  ASSERT_TRUE(fs::exists(tool())) << tool();
  arv::test::TempDir dir;
  arv::test::write_file(
      dir / "page/index.html",
      "<html><head><script src=\"/assets/a.js\"></script><SCRIPT>inline()</SCRIPT></head></html>");
  arv::test::write_file(dir / "page/assets/a.js", "a()");  // sha256 of "a()"
  arv::test::write_file(dir / "page/assets/s.css", "b{}");
  ASSERT_EQ(run_tool(dir / "page", dir / "out.cpp"), 0);
  std::string cpp = arv::test::read_file(dir / "out.cpp");
  EXPECT_NE(cpp.find("{\"/index.html\", kData"), std::string::npos);
  EXPECT_NE(cpp.find("{\"/assets/a.js\", kData"), std::string::npos);
  EXPECT_NE(cpp.find("{\"/assets/s.css\", kData"), std::string::npos);
  // echo -n 'a()' | openssl dgst -sha256 -binary | base64
  EXPECT_NE(cpp.find("\"'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='\""),
            std::string::npos);
  // echo -n 'inline()' | openssl dgst -sha256 -binary | base64
  EXPECT_NE(cpp.find("\"'sha256-fyoFIuhHbxPnDkt80oY6VkZ+KzhXiXlo1mBKEtnhf54='\""),
            std::string::npos);
}

// A folder without index.html and a folder that does not exist must both give a nonzero exit code.
TEST(EmbedTool, RefusesAPageWithoutDocument) {
  arv::test::TempDir dir;
  arv::test::write_file(dir / "page/app.js", "x");
  EXPECT_NE(run_tool(dir / "page", dir / "out.cpp"), 0);
  EXPECT_NE(run_tool(dir / "absent", dir / "out.cpp"), 0);
}

}  // namespace
