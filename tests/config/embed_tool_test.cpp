// The build step that embeds the page, run on a small page folder.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path tool() {
  return arv::test::build_path("arvelune-embed-assets");
}

int run_tool(const fs::path& in, const fs::path& out) {
  auto tool_run =
      arv::test::ChildProcess::start({tool().string(), in.string(), out.string()}, {}, false);
  if (!tool_run) return -1;
  return tool_run->wait().value_or(-1);
}

TEST(EmbedTool, KeysEveryFileAndHashesScriptsAndInlineScripts) {
  ASSERT_TRUE(fs::exists(tool())) << tool();
  arv::test::TempDir dir;
  write(
      dir / "page/index.html",
      "<html><head><script src=\"/assets/a.js\"></script><SCRIPT>inline()</SCRIPT></head></html>");
  write(dir / "page/assets/a.js", "a()");  // sha256 of "a()"
  write(dir / "page/assets/s.css", "b{}");
  ASSERT_EQ(run_tool(dir / "page", dir / "out.cpp"), 0);
  std::string cpp = read(dir / "out.cpp");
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

TEST(EmbedTool, RefusesAPageWithoutDocument) {
  arv::test::TempDir dir;
  write(dir / "page/app.js", "x");
  EXPECT_NE(run_tool(dir / "page", dir / "out.cpp"), 0);
  EXPECT_NE(run_tool(dir / "absent", dir / "out.cpp"), 0);
}

}  // namespace
