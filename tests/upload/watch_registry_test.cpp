#include "upload/watch_registry.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace arv::upload {
namespace {

TEST(WatchFolderRegistry, ARegistrationOrABrokenLockCountsAsActive) {
  WatchFolderRegistry registry;
  EXPECT_FALSE(is_watch_folder_active(registry));
  registry.lock()->emplace(WatchFolderRegistration{"/photos/incoming"});
  EXPECT_TRUE(is_watch_folder_active(registry));
  registry.lock()->reset();
  EXPECT_FALSE(is_watch_folder_active(registry));

  // A holder that fails inside breaks the lock: unknown counts as watching.
  EXPECT_THROW(registry.with_lock([](auto&) { throw std::runtime_error("failed inside"); }),
               std::runtime_error);
  ASSERT_TRUE(registry.is_poisoned());
  EXPECT_TRUE(is_watch_folder_active(registry));

  EXPECT_FALSE(is_watch_folder_active());  // the process's registration starts empty
}

}  // namespace
}  // namespace arv::upload
