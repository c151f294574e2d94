/*
 * Tests the registry that holds the process's watch-folder registration behind a poisonable lock.
 * An empty registry reads as inactive, while a registration or a poisoned lock reads as active.
 * Once the lock is poisoned, register and clear refuse with kUploadStateLock and the registered
 * folder reads as none. Hand-overs through mark_watch_files_taken record into the shared WatchSeen
 * only files lying directly in the folder.
 */
#include "upload/watch_registry.h"

#include <memory>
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
  // A with_lock callback that throws leaves the registry poisoned.
  ASSERT_TRUE(registry.is_poisoned());
  EXPECT_TRUE(is_watch_folder_active(registry));

  // The overload without an argument reads the process-wide registry, so it needs no setup here.
  EXPECT_FALSE(is_watch_folder_active());  // the process's registration starts empty
}

}  // namespace
}  // namespace arv::upload

namespace arv::upload {
namespace {

TEST(WatchFolderRegistry, WritersRefuseABrokenLockAndHandOversMarkOnlyTheFolderFiles) {
  WatchFolderRegistry registry;
  auto seen = std::make_shared<PoisonableMutex<WatchSeen>>();
  ASSERT_TRUE(register_watch_folder({"/w/", seen, {}}, registry));
  EXPECT_EQ(registered_watch_folder(registry), "/w/");

  const ScannedFile in_folder{"/w/a.jpg", "a.jpg", 3, {}};
  const ScannedFile in_sub{"/w/sub/b.jpg", "b.jpg", 3, {}};
  const ScannedFile elsewhere{"/x/c.jpg", "c.jpg", 3, {}};
  // b.jpg lies in a subfolder of "/w/", so only direct children of the folder count as its files.
  mark_watch_files_taken({in_sub, elsewhere}, registry);
  EXPECT_EQ(seen->lock()->generation, 0u);  // nothing of the folder: no generation
  mark_watch_files_taken({in_sub, in_folder, elsewhere}, registry);
  {
    auto memory = seen->lock();
    EXPECT_EQ(memory->generation, 1u);
    ASSERT_EQ(memory->taken.size(), 1u);
    EXPECT_EQ(memory->taken.begin()->first, "/w/a.jpg");
  }

  // This poisons the lock, so every call below sees a broken registry.
  EXPECT_THROW(registry.with_lock([](auto&) { throw std::runtime_error("failed inside"); }),
               std::runtime_error);
  EXPECT_EQ(register_watch_folder({"/y", seen, {}}, registry).error(), kUploadStateLock);
  EXPECT_EQ(clear_watch_folder(registry).error(), kUploadStateLock);
  EXPECT_EQ(registered_watch_folder(registry), std::nullopt);
  // With the lock poisoned, no mark reaches the shared memory and the generation stays at 1.
  mark_watch_files_taken({in_folder}, registry);
  EXPECT_EQ(seen->lock()->generation, 1u);
}

}  // namespace
}  // namespace arv::upload
