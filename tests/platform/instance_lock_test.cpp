// The data folder's instance lock: one holder per folder however the folder is reached, free
// again once its holder is gone, and the holder's published address for a later launch.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace arv::platform {
namespace {

TEST(InstanceLock, OneHolderPerDataFolderHoweverItIsReached) {
  test::TempDir dir;
  const auto data = dir / "data";
  auto first = InstanceLock::try_take(data);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  // The folder was made for it, and the lock lives inside it.
  EXPECT_TRUE(std::filesystem::exists(data / kInstanceLockFile));

  std::filesystem::create_directory_symlink(data, dir / "link");
  for (const auto& other : {data, dir / "data" / ".." / "data", dir / "link"}) {
    SCOPED_TRACE(other.string());
    auto second = InstanceLock::try_take(other);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
  }
  // Another folder is another instance.
  auto elsewhere = InstanceLock::try_take(dir / "other");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_TRUE(*elsewhere);

  first->reset();
  auto again = InstanceLock::try_take(dir / "link");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
}

TEST(InstanceLock, RefusesNoFolderOrOneThatCannotBeMade) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(InstanceLock::try_take(std::filesystem::path()));
  EXPECT_FALSE(InstanceLock::try_take(dir / "file" / "data"));
}

TEST(InstanceLock, TheHolderPublishesWhereALaterLaunchReachesIt) {
  test::TempDir dir;
  const auto data = dir / "data";
  EXPECT_EQ(read_instance_address(data), std::nullopt);  // no lock file yet
  auto lock = InstanceLock::try_take(data);
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(read_instance_address(data), std::nullopt);  // taken, nothing published yet
  ASSERT_TRUE((*lock)->publish_address("/run/user/1000/arvelune-0123456789abcdef0123"));
  EXPECT_EQ(read_instance_address(data), "/run/user/1000/arvelune-0123456789abcdef0123");
  // A shorter address replaces a longer one whole; a later launch reads it through any spelling.
  ASSERT_TRUE((*lock)->publish_address("/tmp/s"));
  EXPECT_EQ(read_instance_address(dir / "data" / ".." / "data"), "/tmp/s");
  EXPECT_FALSE((*lock)->publish_address("two\nlines"));
  EXPECT_EQ(read_instance_address(data), "/tmp/s");
}

}  // namespace
}  // namespace arv::platform
