#include "app_update/gate.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "app_update/running_work.h"
#include "app_update/state.h"
#include "download/registries.h"
#include "upload/registry.h"
#include "upload/watch_registry.h"

namespace arv::app_update {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A gate whose monotonic clock the test moves by hand.
struct GateFixture : ::testing::Test {
  steady_clock::time_point now = steady_clock::time_point{} + 1000h;
  UpdateGate gate{[this] { return now; }};

  std::vector<std::uint64_t> lease_ids() {
    std::vector<std::uint64_t> ids;
    for (const auto& l : gate.values().leases) ids.push_back(l.id);
    return ids;
  }
};

using BusyGuards = GateFixture;
using Leases = GateFixture;
using PageHold = GateFixture;
using Installing = GateFixture;

TEST_F(BusyGuards, EachGuardCountsOnceOnEveryWayOutAndNeverBelowZero) {
  EXPECT_FALSE(is_update_blocked(gate));
  {
    auto first = begin_busy_operation(gate);
    ASSERT_TRUE(first);
    auto second = begin_busy_operation(gate);
    ASSERT_TRUE(second);
    EXPECT_EQ(gate.values().busy_count, 2u);
    EXPECT_TRUE(is_update_blocked(gate));
    EXPECT_FALSE(try_enter_installing(gate));

    BusyGuard moved = std::move(*first);
    first = fail("dropped");  // the moved-from guard releases nothing
    EXPECT_EQ(gate.values().busy_count, 2u);
    moved = std::move(*second);  // the guard moved over is released once
    EXPECT_EQ(gate.values().busy_count, 1u);
  }
  EXPECT_EQ(gate.values().busy_count, 0u);
  end_busy_operation(gate);
  EXPECT_EQ(gate.values().busy_count, 0u);
  EXPECT_FALSE(is_update_blocked(gate));
}

TEST_F(BusyGuards, AreRefusedWhileTheGateIsClosedAndAcceptedOnceItOpens) {
  ASSERT_TRUE(try_enter_installing(gate));
  auto refused = begin_busy_operation(gate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UPDATE_INSTALLING");
  EXPECT_EQ(gate.values().busy_count, 0u);
  // Closed with nothing else held: nothing blocks an update.
  EXPECT_FALSE(is_update_blocked(gate));

  clear_install_gate(gate);
  EXPECT_TRUE(begin_busy_operation(gate));

  UpdateStateStore state;
  ASSERT_TRUE(try_enter_installing(gate));
  reset_install_flags(gate, state);
  EXPECT_TRUE(begin_busy_operation(gate));
}

TEST_F(Leases, AreFreshBelow120SecondsAndPrunedByTheNextTakeWithoutReusingIds) {
  EXPECT_EQ(take_activity_lease(gate), 1u);
  now += 119s + 900ms;  // 119.9 s old: still fresh
  EXPECT_TRUE(is_update_blocked(gate));
  EXPECT_FALSE(try_enter_installing(gate));

  now += 100ms;  // exactly 120 s
  EXPECT_FALSE(is_update_blocked(gate));
  EXPECT_EQ(lease_ids(), (std::vector<std::uint64_t>{1}));  // asking prunes nothing
  EXPECT_EQ(take_activity_lease(gate), 2u);
  EXPECT_EQ(lease_ids(), (std::vector<std::uint64_t>{2}));

  now += 60s;
  EXPECT_EQ(take_activity_lease(gate), 3u);
  now += 60s;  // lease 2 is 120 s old, lease 3 60 s
  EXPECT_EQ(take_activity_lease(gate), 4u);
  EXPECT_EQ(lease_ids(), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(gate.values().lease_counter, 4u);

  // A lease taken "after" the present reading counts as 0 s old.
  now -= 10s;
  EXPECT_TRUE(is_update_blocked(gate));
}

TEST_F(PageHold, HoldsTheGateAndReleasesOnlyTheLeasesItNames) {
  take_activity_lease(gate);
  take_activity_lease(gate);
  take_activity_lease(gate);

  ASSERT_TRUE(set_app_update_hold(true, {}, gate));
  EXPECT_TRUE(gate.values().hold);
  EXPECT_EQ(lease_ids(), (std::vector<std::uint64_t>{1, 2, 3}));

  ASSERT_TRUE(set_app_update_hold(true, {7, 8, 64}, gate));  // no such leases
  EXPECT_EQ(lease_ids(), (std::vector<std::uint64_t>{1, 2, 3}));

  ASSERT_TRUE(set_app_update_hold(true, {2, 2, 9}, gate));
  EXPECT_EQ(lease_ids(), (std::vector<std::uint64_t>{1, 3}));

  now += 200s;  // both leases stale now; only the hold keeps the gate open
  EXPECT_TRUE(is_update_blocked(gate));
  EXPECT_FALSE(try_enter_installing(gate));
  ASSERT_TRUE(set_app_update_hold(false, {1}, gate));
  EXPECT_FALSE(gate.values().hold);
  EXPECT_EQ(lease_ids(), (std::vector<std::uint64_t>{3}));  // stale ones are not pruned here
  EXPECT_FALSE(is_update_blocked(gate));
  EXPECT_TRUE(try_enter_installing(gate));
}

TEST_F(PageHold, WhileClosedOnlyARequestToLetGoIsAccepted) {
  take_activity_lease(gate);
  take_activity_lease(gate);
  now += 120s;
  ASSERT_TRUE(try_enter_installing(gate));

  auto refused = set_app_update_hold(true, {1}, gate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UPDATE_INSTALLING");
  EXPECT_FALSE(gate.values().hold);
  EXPECT_EQ(lease_ids(), (std::vector<std::uint64_t>{1, 2}));

  ASSERT_TRUE(set_app_update_hold(false, {1}, gate));
  EXPECT_EQ(lease_ids(), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(gate.values().installing);
}

TEST_F(Installing, ASecondCloseAnswersTrueWithoutLookingAtAnything) {
  ASSERT_TRUE(try_enter_installing(gate));
  // A lease taken after the close is never refused, and changes nothing until the gate opens.
  EXPECT_EQ(take_activity_lease(gate), 1u);
  ASSERT_TRUE(set_app_update_hold(false, {}, gate));
  upload::active_upload_registry().lock()->emplace(upload::ActiveUpload{"session-1"});
  EXPECT_TRUE(try_enter_installing(gate));
  upload::active_upload_registry().lock()->reset();

  clear_install_gate(gate);
  EXPECT_FALSE(try_enter_installing(gate));  // the lease holds it open now
  now += 120s;
  EXPECT_TRUE(try_enter_installing(gate));
}

TEST_F(Installing, RunningWorkInEachRegistryKeepsTheGateOpen) {
  for (const auto& c : registry_work()) {
    auto end = c.start();
    // Registries are read only when closing, not by the waiting test.
    EXPECT_FALSE(is_update_blocked(gate)) << c.what;
    EXPECT_FALSE(try_enter_installing(gate)) << c.what;
    EXPECT_TRUE(begin_busy_operation(gate)) << c.what;  // the gate stayed open
    end();
    EXPECT_TRUE(try_enter_installing(gate)) << c.what;
    clear_install_gate(gate);
  }
}

TEST(UpdateGateProcess, IsOneGateCreatedOpenAndIdle) {
  UpdateGate& gate = update_gate();
  EXPECT_EQ(&gate, &update_gate());
  const auto values = gate.values();
  EXPECT_FALSE(values.installing);
  EXPECT_FALSE(values.hold);
  EXPECT_EQ(values.busy_count, 0u);
  {
    auto guard = begin_busy_operation();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(is_update_blocked());
  }
  EXPECT_FALSE(is_update_blocked());
}

// A broken lock stays broken for the rest of its life, so the test breaks a registry of its own,
// read by a gate of its own: the process's registry stays whole for every later test. A broken
// upload registry may hide a running upload, so no install starts.
TEST(UpdateGateRegistries, ABrokenUploadRegistryLockKeepsTheGateOpen) {
  upload::ActiveUploadRegistry registry;
  RunningWorkProbes work = process_running_work();
  work.upload_session = [&registry] { return upload::upload_may_be_running(registry); };
  UpdateGate gate{[] { return steady_clock::now(); }, kLeaseLifetime, work};
  EXPECT_TRUE(try_enter_installing(gate));  // whole and empty: nothing holds the gate
  clear_install_gate(gate);
  try {
    auto guard = registry.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(upload::active_upload_session_id(registry));
  EXPECT_TRUE(is_work_running(gate));
  EXPECT_FALSE(try_enter_installing(gate));
  EXPECT_FALSE(gate.values().installing);
  EXPECT_FALSE(upload::active_upload_registry().is_poisoned());
}

}  // namespace
}  // namespace arv::app_update
