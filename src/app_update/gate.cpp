#include "app_update/gate.h"

#include <algorithm>

#include "app_update/state.h"
#include "download/registries.h"
#include "upload/registry.h"
#include "upload/watch_registry.h"

namespace arv::app_update {

// The operations' way into the gate; every one runs under the gate's lock (a broken lock is
// ignored: lock(), never with_lock()).
class GateAccess {
 public:
  static auto lock(UpdateGate& gate) { return gate.values_.lock(); }
  static BusyGuard guard(UpdateGate& gate) { return BusyGuard(gate); }

  // Whole seconds since the lease was taken, the fraction dropped; a lease from the future is 0 s
  // old. Fresh while younger than the lifetime.
  static bool is_fresh(const UpdateGate& gate, const ActivityLease& lease,
                       std::chrono::steady_clock::time_point now) {
    const auto age = now > lease.taken_at
                         ? std::chrono::duration_cast<std::chrono::seconds>(now - lease.taken_at)
                         : std::chrono::seconds{0};
    return age < gate.lease_lifetime_;
  }
  static bool any_fresh(const UpdateGate& gate, const UpdateGateValues& values) {
    const auto now = gate.clock_();
    return std::ranges::any_of(values.leases,
                               [&](const ActivityLease& l) { return is_fresh(gate, l, now); });
  }
  static std::chrono::steady_clock::time_point now(const UpdateGate& gate) { return gate.clock_(); }
  static bool work_running(const UpdateGate& gate) {
    const RunningWorkProbes& work = gate.running_work_;
    return work.upload_session() || work.watch_folder() || work.downloads();
  }
};

RunningWorkProbes process_running_work() {
  return RunningWorkProbes{[] { return upload::upload_may_be_running(); },
                           [] { return upload::is_watch_folder_active(); },
                           [] { return download::has_active_transfers(); }};
}

UpdateGate::UpdateGate(MonotonicClock clock, std::chrono::seconds lease_lifetime,
                       RunningWorkProbes running_work)
    : clock_(std::move(clock)),
      lease_lifetime_(lease_lifetime),
      running_work_(std::move(running_work)) {}

UpdateGateValues UpdateGate::values() {
  return *GateAccess::lock(*this);
}

UpdateGate& update_gate() {
  static UpdateGate gate;
  return gate;
}

BusyGuard& BusyGuard::operator=(BusyGuard&& other) noexcept {
  if (this != &other) {
    if (auto* held = std::exchange(gate_, nullptr)) end_busy_operation(*held);
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

BusyGuard::~BusyGuard() {
  if (gate_ != nullptr) end_busy_operation(*gate_);
}

Result<BusyGuard> begin_busy_operation(UpdateGate& gate) {
  auto values = GateAccess::lock(gate);
  if (values->installing) return fail(kUpdateInstalling);
  ++values->busy_count;
  return GateAccess::guard(gate);
}

void end_busy_operation(UpdateGate& gate) {
  auto values = GateAccess::lock(gate);
  if (values->busy_count > 0) --values->busy_count;
}

std::uint64_t take_activity_lease(UpdateGate& gate) {
  auto values = GateAccess::lock(gate);
  const auto now = GateAccess::now(gate);
  // Pruned by the same bound that the install tests use, so a pruned lease never held the gate.
  std::erase_if(values->leases,
                [&](const ActivityLease& l) { return !GateAccess::is_fresh(gate, l, now); });
  const std::uint64_t id = ++values->lease_counter;
  values->leases.push_back(ActivityLease{id, now});
  return id;
}

Status set_app_update_hold(bool hold, const std::vector<std::uint64_t>& taken, UpdateGate& gate) {
  auto values = GateAccess::lock(gate);
  if (hold && values->installing) return fail(kUpdateInstalling);
  values->hold = hold;
  // Ids that match no lease are ignored; stale leases are left for the next take to prune.
  std::erase_if(values->leases, [&](const ActivityLease& l) {
    return std::ranges::find(taken, l.id) != taken.end();
  });
  return ok();
}

bool is_update_blocked(UpdateGate& gate) {
  auto values = GateAccess::lock(gate);
  if (values->busy_count > 0) return true;
  if (values->hold) return true;
  return GateAccess::any_fresh(gate, *values);
}

bool try_enter_installing(UpdateGate& gate) {
  auto values = GateAccess::lock(gate);
  if (values->installing) return true;
  if (values->busy_count > 0) return false;
  if (values->hold) return false;
  if (GateAccess::any_fresh(gate, *values)) return false;
  // The registries are read while the gate's lock is held: a command registers its work only
  // after taking a busy guard, so nothing can start between these tests and the close.
  if (GateAccess::work_running(gate)) return false;
  values->installing = true;
  return true;
}

bool is_work_running(UpdateGate& gate) {
  return GateAccess::work_running(gate);
}

void clear_install_gate(UpdateGate& gate) {
  auto values = GateAccess::lock(gate);
  values->installing = false;
}

void reset_install_flags(UpdateGate& gate, UpdateStateStore& state) {
  // The commit is cleared first and outside the gate's lock: that lock is never held together
  // with the update state's.
  clear_install_committed(state);
  auto values = GateAccess::lock(gate);
  values->installing = false;
}

}  // namespace arv::app_update
