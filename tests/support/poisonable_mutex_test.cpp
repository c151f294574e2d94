#include "support/poisonable_mutex.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace arv {
namespace {

TEST(PoisonableMutex, WithLockRunsUnderTheLockAndAnswersTheResult) {
  PoisonableMutex<std::vector<int>> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(m.with_lock([](std::vector<int>& v) { v.push_back(1); }).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto size = m.with_lock([](std::vector<int>& v) { return v.size(); });
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 4000u);
  EXPECT_FALSE(m.is_poisoned());

  // A body that itself answers a Result stays nested, so a break and the body's own failure
  // remain distinguishable.
  auto nested = m.with_lock([](std::vector<int>&) -> Result<int> { return fail("db error"); });
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->error(), "db error");
}

TEST(PoisonableMutex, AThrowInsideBreaksItForGood) {
  PoisonableMutex<int> m(5);
  EXPECT_THROW(m.with_lock([](int& v) {
    v = 6;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  for (int i = 0; i < 2; ++i) {
    bool ran = false;
    auto r = m.with_lock([&](int& v) {
      ran = true;
      return v;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
    EXPECT_FALSE(ran);
  }
  // lock() still gives the (half-changed) data to callers that ignore the break, and a clean
  // exit does not heal it.
  {
    auto guard = m.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, 6);
    *guard = 7;
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 7);
  // Only the owner's explicit word heals it.
  m.clear_poison();
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(m.with_lock([](int& v) { return v; }).value_or(0), 7);
}

TEST(PoisonableMutex, GuardBreaksOnlyWhenItsOwnScopeUnwinds) {
  PoisonableMutex<std::string> m("x");
  // A guard taken and released cleanly while another exception is already in flight (inside a
  // destructor during unwinding) does not break the mutex.
  struct UsesLockWhileUnwinding {
    PoisonableMutex<std::string>* m;
    ~UsesLockWhileUnwinding() {
      auto g = m->lock();
      g->append("y");
    }
  };
  try {
    UsesLockWhileUnwinding user{&m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), "xy");

  // A moved-from guard does not count; the guard it moved into does.
  try {
    auto first = m.lock();
    auto second = std::move(first);
    second->append("z");
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), "xyz");
}

}  // namespace
}  // namespace arv
