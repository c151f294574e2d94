// The update gate: keeps the installation of a new version away from work in progress. Installing
// ends the program, so the update task may close the gate only while nothing runs, and once it is
// closed no new transfer may start. Four things hold it open:
// - busy guards, held by every command that starts a transfer for as long as it runs;
// - activity leases, taken when files are offered to the page and not yet in its upload queue;
//   each keeps the gate open while it is less than 120 s old or until the page reports it taken;
// - the page's hold, set while its upload queue holds files;
// - the work other subsystems record in their registries (the running upload session, the watch
//   folder, the running downloads), read when the gate is about to close.
// While the gate is closed, new busy guards and a request to hold are refused with
// "UPDATE_INSTALLING"; it opens again only when the update task gives the install up.
//
// Threads: any. One gate per process (update_gate()), behind one blocking mutex; every operation
// is short. A lock left broken by a failure is ignored: the gate goes on with its values. Lock
// order: the gate's lock first, then each registry's own lock in turn (running upload session,
// watch folder, running downloads); no code takes the gate's lock while holding one of those, and
// the gate's lock is never held together with the update state's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "app_update/state.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace arv::app_update {

inline constexpr const char* kUpdateInstalling = "UPDATE_INSTALLING";

// Age from which a lease no longer holds the gate open.
inline constexpr std::chrono::seconds kLeaseLifetime{120};

struct ActivityLease {
  std::uint64_t id = 0;  // 1, 2, 3, ... in order of taking, never reused within a gate
  std::chrono::steady_clock::time_point taken_at;
};

// The gate's values.
struct UpdateGateValues {
  std::vector<ActivityLease> leases;  // not yet released or pruned, in order of taking
  std::uint64_t lease_counter = 0;    // the last lease id handed out
  std::uint32_t busy_count = 0;       // live busy guards
  bool installing = false;            // closed: an install is under way
  bool hold = false;                  // the page's hold
};

// The questions the gate asks of other subsystems' registries before it closes, in this order:
// whether an upload session may be running, a watch folder is active, a batch is downloading.
// The process's registries by default; a test that breaks a registry's lock passes its own, so
// the process's stay whole for the rest of the program.
struct RunningWorkProbes {
  std::function<bool()> upload_session;
  std::function<bool()> watch_folder;
  std::function<bool()> downloads;
};
RunningWorkProbes process_running_work();

class UpdateGate {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // Tests pass their own clock; the process's gate reads the steady clock.
  explicit UpdateGate(
      MonotonicClock clock = [] { return std::chrono::steady_clock::now(); },
      std::chrono::seconds lease_lifetime = kLeaseLifetime,
      RunningWorkProbes running_work = process_running_work());
  UpdateGate(const UpdateGate&) = delete;
  UpdateGate& operator=(const UpdateGate&) = delete;

  // A copy of the values, taken under the lock.
  UpdateGateValues values();

 private:
  friend class GateAccess;

  PoisonableMutex<UpdateGateValues> values_;
  MonotonicClock clock_;
  std::chrono::seconds lease_lifetime_;
  RunningWorkProbes running_work_;
};

// The process's gate, created on first use: no leases, counter 0, no busy guards, open, no hold.
UpdateGate& update_gate();

// Proof that a command counts as busy; releasing it (by destruction, on every way out of its
// holder, an abandoned coroutine included) runs end_busy_operation exactly once. Movable; a
// moved-from guard releases nothing.
class BusyGuard {
 public:
  BusyGuard(BusyGuard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  BusyGuard& operator=(BusyGuard&& other) noexcept;
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard();

 private:
  friend class GateAccess;
  explicit BusyGuard(UpdateGate& gate) : gate_(&gate) {}
  UpdateGate* gate_;
};

// Answers "UPDATE_INSTALLING", changing nothing, while the gate is closed; otherwise raises the
// busy count and answers a guard. Nothing else is consulted.
Result<BusyGuard> begin_busy_operation(UpdateGate& gate = update_gate());

// Lowers the busy count by one, never below 0. Called by BusyGuard only.
void end_busy_operation(UpdateGate& gate = update_gate());

// Drops the leases 120 s old or older, then takes a new one and answers its id (at least 1).
// Never refused, also while the gate is closed (the lease then holds it open once it reopens).
std::uint64_t take_activity_lease(UpdateGate& gate = update_gate());

// The page's report: sets or clears its hold and releases the leases it took into its queue.
// With `hold` true while the gate is closed, answers "UPDATE_INSTALLING" and changes nothing; with
// `hold` false it is always accepted.
Status set_app_update_hold(bool hold, const std::vector<std::uint64_t>& taken,
                           UpdateGate& gate = update_gate());

// Whether something the gate holds keeps an update waiting: a busy guard, the page's hold or a
// fresh lease. Prunes nothing; does not look at whether the gate is closed.
bool is_update_blocked(UpdateGate& gate = update_gate());

// Closes the gate when nothing runs, testing and closing in one critical section. Answers true
// when the gate is closed on return (at once when it already was); false when a busy guard, the
// hold, a fresh lease, a running upload session, a watch folder or a running download (asked in
// this order, each registry under its own lock while the gate's is held) keeps it open.
bool try_enter_installing(UpdateGate& gate = update_gate());

// Whether the registries the gate reads show running work (an upload session, a watch folder, a
// batch download), asked in this order, each under its own lock; the gate's lock is not taken.
bool is_work_running(UpdateGate& gate = update_gate());

// Opens the gate again after an install that did not go ahead.
void clear_install_gate(UpdateGate& gate = update_gate());

// Clears the install commit (without the gate's lock), then opens the gate: after an install that
// was committed but did not go ahead, postponing works again.
void reset_install_flags(UpdateGate& gate = update_gate(),
                         UpdateStateStore& state = update_state_store());

}  // namespace arv::app_update
