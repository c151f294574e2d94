#include "app_update/gate.h"

#include <gtest/gtest.h>

#include "download/registries.h"

namespace arv::app_update {
namespace {

// The gate is the process's; every test leaves it open and idle.
TEST(UpdateGate, BusyGuardsKeepTheGateOpenAndAreRefusedOnceItIsClosed) {
  EXPECT_FALSE(is_update_blocked());
  {
    auto first = begin_busy_operation();
    ASSERT_TRUE(first);
    auto second = begin_busy_operation();
    ASSERT_TRUE(second);
    EXPECT_TRUE(is_update_blocked());
    EXPECT_FALSE(try_enter_installing());  // work in progress keeps the install away

    BusyGuard moved = std::move(*first);
    first = fail("dropped");  // a moved-from guard releases nothing
    EXPECT_TRUE(is_update_blocked());
  }
  EXPECT_FALSE(is_update_blocked());
  end_busy_operation();  // never below 0
  EXPECT_FALSE(is_update_blocked());

  ASSERT_TRUE(try_enter_installing());
  EXPECT_TRUE(try_enter_installing());  // already closed
  auto refused = begin_busy_operation();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UPDATE_INSTALLING");
  EXPECT_FALSE(is_update_blocked());  // the refusal counted nothing

  clear_install_gate();
  auto again = begin_busy_operation();
  EXPECT_TRUE(again);
}

TEST(UpdateGate, ARegisteredDownloadKeepsTheGateOpen) {
  {
    auto run = download::register_active_transfer("B-1");
    ASSERT_TRUE(run);
    EXPECT_FALSE(try_enter_installing());
    EXPECT_TRUE(begin_busy_operation());
  }
  EXPECT_TRUE(try_enter_installing());
  clear_install_gate();
}

}  // namespace
}  // namespace arv::app_update
