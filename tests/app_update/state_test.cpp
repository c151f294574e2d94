/*
 * Tests the update state store: the value made of phase, version, installAt and revision that goes
 * to the page as app-update-state events through a shell, the postpone and commit flags, and their
 * behaviour under concurrent callers. FakeShell records every emitted event, so the cases read the
 * sent payloads back and compare them as JSON text, whose key order the serializer fixes. A clock
 * function passed to UpdateStateStore supplies the time a commit stamps. UpdateGate appears only
 * where reset_install_flags clears the gate's mark together with the store's commit.
 */
#include "app_update/state.h"

#include <barrier>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_update/gate.h"
#include "fixtures/fake_shell.h"
#include "fixtures/log_capture.h"

namespace arv::app_update {
namespace {

using namespace std::chrono;
using test::FakeShell;
using test::LogCapture;

constexpr const char* kPostponedLine = "Automatic update postponed to the next launch";

// Builds a system_clock point ms milliseconds after the epoch; a negative ms gives a point before
// the epoch.
system_clock::time_point at_millis(std::int64_t ms) {
  return system_clock::time_point{duration_cast<system_clock::duration>(milliseconds{ms})};
}

// Also checks that every recorded event carries the single expected name, so a test that compares
// payloads catches a wrongly named event too.
std::vector<std::string> event_texts(const FakeShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events()) {
    EXPECT_EQ(e.name, "app-update-state");
    out.push_back(e.payload.dump());
  }
  return out;
}

// The keys always come in the order phase, version, installAt, revision, and null stands for an
// absent version or install time.
TEST(UpdateState, StartsIdleAndSerialisesAllFourKeysInOrder) {
  UpdateStateStore store;
  EXPECT_EQ(serialize_app_update_state(get_app_update_state(store)),
            R"({"phase":"idle","version":null,"installAt":null,"revision":0})");
  EXPECT_EQ(serialize_app_update_state(init_update_state()),
            R"({"phase":"idle","version":null,"installAt":null,"revision":0})");
  EXPECT_FALSE(is_update_postponed(store));
  EXPECT_FALSE(is_install_committed(store));

  AppUpdateState installing{UpdatePhase::installing, "0.8.0-beta.1", 1700000015000, 7};
  EXPECT_EQ(
      serialize_app_update_state(installing),
      R"({"phase":"installing","version":"0.8.0-beta.1","installAt":1700000015000,"revision":7})");
}

// apply_update_state sends an event only when the phase, version or installAt differs from the
// stored value. Each send raises the revision by one, and get_app_update_state then returns the
// same text as the last event.
TEST(UpdateState, EveryChangeRaisesTheRevisionOnceAndIsSentWithTheNewValue) {
  FakeShell shell;
  UpdateStateStore store;
  struct Step {
    UpdatePhase phase;
    std::optional<std::string> version;
    std::optional<std::uint64_t> install_at;
    const char* sent;  // null: no change, nothing sent
  };
  const Step steps[] = {
      {UpdatePhase::idle, {}, {}, nullptr},  // same as the initial value
      {UpdatePhase::waiting,
       "0.8.0",
       {},
       R"({"phase":"waiting","version":"0.8.0","installAt":null,"revision":1})"},
      {UpdatePhase::waiting, "0.8.0", {}, nullptr},
      {UpdatePhase::installing, "0.8.0", 15000,
       R"({"phase":"installing","version":"0.8.0","installAt":15000,"revision":2})"},
      // installAt alone
      {UpdatePhase::installing, "0.8.0", 16000,
       R"({"phase":"installing","version":"0.8.0","installAt":16000,"revision":3})"},
      // version alone
      {UpdatePhase::installing, "0.8.1", 16000,
       R"({"phase":"installing","version":"0.8.1","installAt":16000,"revision":4})"},
      // installAt dropped
      {UpdatePhase::installing,
       "0.8.1",
       {},
       R"({"phase":"installing","version":"0.8.1","installAt":null,"revision":5})"},
      {UpdatePhase::idle,
       {},
       {},
       R"({"phase":"idle","version":null,"installAt":null,"revision":6})"},
      // a version given where none is stored
      {UpdatePhase::idle,
       "0.8.1",
       {},
       R"({"phase":"idle","version":"0.8.1","installAt":null,"revision":7})"},
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    // Comparing the whole list after every step shows an extra or missing send at the step that
    // caused it.
    apply_update_state(shell, step.phase, step.version, step.install_at, store);
    if (step.sent) expected.push_back(step.sent);
    EXPECT_EQ(event_texts(shell), expected);
    // The answer to the page follows the last event.
    EXPECT_EQ(serialize_app_update_state(get_app_update_state(store)),
              expected.empty() ? R"({"phase":"idle","version":null,"installAt":null,"revision":0})"
                               : expected.back());
  }
}

// Postponing publishes idle (revision 1 to 2 here). After that, calls asking for waiting or
// installing send nothing, and commit is refused. Postponing again succeeds and logs again.
TEST(UpdateState, PostponingPublishesOnlyIdleFromThenOnAndBlocksTheCommit) {
  FakeShell shell;
  LogCapture logs;
  UpdateStateStore store;
  apply_update_state(shell, UpdatePhase::waiting, "0.8.0", std::nullopt, store);

  ASSERT_TRUE(postpone_app_update(shell, store));
  EXPECT_TRUE(is_update_postponed(store));
  EXPECT_EQ(event_texts(shell).back(),
            R"({"phase":"idle","version":null,"installAt":null,"revision":2})");

  apply_update_state(shell, UpdatePhase::waiting, "0.8.0", std::nullopt, store);
  apply_update_state(shell, UpdatePhase::installing, "0.8.0", 15000, store);
  apply_update_state(shell, UpdatePhase::idle, std::nullopt, std::nullopt, store);
  // Two events: the waiting sent before the postponement, and the idle that the postponement
  // published.
  EXPECT_EQ(shell.events().size(), 2u);
  EXPECT_FALSE(commit_update_install(shell, "0.8.0", store));
  EXPECT_FALSE(is_install_committed(store));
  EXPECT_EQ(shell.events().size(), 2u);

  // Postponing again is accepted, logged again, and sends nothing: the state is idle already.
  EXPECT_TRUE(postpone_app_update(shell, store));
  EXPECT_EQ(shell.events().size(), 2u);
  // Counts the log records with the postponement message, one for each accepted postpone call, and
  // checks their level and target.
  std::size_t lines = 0;
  for (const auto& r : logs.records()) {
    if (r.message == kPostponedLine) {
      EXPECT_EQ(r.level, log::Level::Info);
      EXPECT_EQ(r.target, "arvelune_desktop::app_update");
      ++lines;
    }
  }
  EXPECT_EQ(lines, 2u);

  // "idle" with a version is still a change that a postponement lets through.
  apply_update_state(shell, UpdatePhase::idle, "0.8.0", std::nullopt, store);
  EXPECT_EQ(get_app_update_state(store).revision, 3u);
}

// A commit publishes installing with installAt taken from the store's clock, in milliseconds since
// the epoch. While the commit stands, postponing returns false, changes nothing and logs nothing.
TEST(UpdateState, ACommitStampsTheClockAndRefusesPostponingUntilTheFlagsAreReset) {
  FakeShell shell;
  LogCapture logs;
  UpdateStateStore store([] { return at_millis(1'700'000'000'123); });
  UpdateGate gate;

  ASSERT_TRUE(commit_update_install(shell, "0.8.0", store));
  EXPECT_TRUE(is_install_committed(store));
  EXPECT_EQ(event_texts(shell).back(),
            R"({"phase":"installing","version":"0.8.0","installAt":1700000000123,"revision":1})");

  EXPECT_FALSE(postpone_app_update(shell, store));
  EXPECT_FALSE(is_update_postponed(store));
  EXPECT_EQ(get_app_update_state(store).phase, UpdatePhase::installing);
  EXPECT_TRUE(logs.records().empty());  // a refused postponement logs nothing

  // reset_install_flags clears both the gate's installing mark and the store's commit, after which
  // postponing succeeds again and publishes idle.
  ASSERT_TRUE(try_enter_installing(gate));
  reset_install_flags(gate, store);
  EXPECT_FALSE(is_install_committed(store));
  EXPECT_FALSE(gate.values().installing);
  EXPECT_TRUE(postpone_app_update(shell, store));
  EXPECT_EQ(get_app_update_state(store).phase, UpdatePhase::idle);

  // A clock before 1970 commits at 0.
  FakeShell other_shell;
  // The clock gives negative milliseconds here; install_at is unsigned, and the value is stored as
  // 0 rather than wrapped.
  UpdateStateStore early([] { return at_millis(-5'000); });
  ASSERT_TRUE(commit_update_install(other_shell, "0.8.0", early));
  EXPECT_EQ(get_app_update_state(early).install_at, 0u);
}

// A shell whose event sends fail.
class RefusingShell : public FakeShell {
 public:
  // Every send throws. The test below calls apply and commit with no try block, so neither call
  // may let the exception out.
  void emit(const std::string&, const nlohmann::ordered_json&) override {
    throw std::runtime_error("the page is gone");
  }
};

TEST(UpdateState, AFailedSendLeavesTheNewValueAndRevisionInPlace) {
  RefusingShell shell;
  UpdateStateStore store;
  apply_update_state(shell, UpdatePhase::waiting, "0.8.0", std::nullopt, store);
  ASSERT_TRUE(commit_update_install(shell, "0.8.0", store));
  const auto state = get_app_update_state(store);
  EXPECT_EQ(state.phase, UpdatePhase::installing);
  EXPECT_EQ(state.version, "0.8.0");
  // Revision 2 counts the waiting change and the commit, even though neither event was delivered.
  EXPECT_EQ(state.revision, 2u);
}

// Over 200 rounds, a barrier releases both threads together. Commit and postpone must exclude each
// other, so exactly one of them returns true, and the flags and the final phase match the winner.
TEST(UpdateState, CommitAndPostponeRacingHaveExactlyOneWinner) {
  for (int round = 0; round < 200; ++round) {
    FakeShell shell;
    UpdateStateStore store;
    std::barrier start(2);
    // Each bool is written by one thread and read only after join, which orders the write before
    // the read.
    bool committed = false, postponed = false;
    std::thread task([&] {
      start.arrive_and_wait();
      committed = commit_update_install(shell, "0.8.0", store);
    });
    start.arrive_and_wait();
    postponed = postpone_app_update(shell, store);
    task.join();

    ASSERT_NE(committed, postponed) << "round " << round;
    EXPECT_EQ(is_install_committed(store), committed);
    EXPECT_EQ(is_update_postponed(store), postponed);
    EXPECT_EQ(get_app_update_state(store).phase,
              committed ? UpdatePhase::installing : UpdatePhase::idle);
  }
}

// Four threads make 250 changes each, and every change carries a unique installAt, so all 1000
// calls send. The events must carry revisions 1 to 1000 in arrival order, so each send is ordered
// with its revision increment across threads.
TEST(UpdateState, EventsLeaveInRevisionOrderWhateverThreadChangesTheState) {
  FakeShell shell;
  UpdateStateStore store;
  constexpr int kThreads = 4, kChanges = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        // Every call differs from the stored value: its installAt is unique.
        apply_update_state(shell, UpdatePhase::waiting, "0.8.0",
                           static_cast<std::uint64_t>(t * kChanges + i), store);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto events = shell.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kChanges));
  for (std::size_t i = 0; i < events.size(); ++i)
    ASSERT_EQ(events[i].payload["revision"].get<std::uint64_t>(), i + 1);
  EXPECT_EQ(get_app_update_state(store).revision, events.size());
}

}  // namespace
}  // namespace arv::app_update
