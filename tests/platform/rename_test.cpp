#include "platform/rename.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace arv::platform {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Both the no-replace rename and its fallback for file systems without it.
TEST(RenameNoReplace, MovesIntoAFreePlaceAndNeverReplaces) {
  using Move = std::error_code (*)(const fs::path&, const fs::path&);
  for (Move move : {&rename_no_replace, &detail::move_by_link}) {
    test::TempDir dir;
    std::ofstream(dir / "a.partial") << "complete";
    EXPECT_FALSE(move(dir / "a.partial", dir / "a.jpg"));
    EXPECT_FALSE(fs::exists(dir / "a.partial"));
    EXPECT_EQ(read_file(dir / "a.jpg"), "complete");

    std::ofstream(dir / "b.partial") << "newer";
    auto refused = move(dir / "b.partial", dir / "a.jpg");
    EXPECT_EQ(refused, std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "a.jpg"), "complete");
    EXPECT_EQ(read_file(dir / "b.partial"), "newer");  // left for the caller to remove

    // A folder in the way is an existing entry too.
    fs::create_directory(dir / "c.jpg");
    EXPECT_EQ(move(dir / "b.partial", dir / "c.jpg"), std::errc::file_exists);

    auto missing = move(dir / "gone.partial", dir / "d.jpg");
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "d.jpg"));
  }
}

}  // namespace
}  // namespace arv::platform
