/*
 * Keeps the process-wide update state and its postponed and committed flags, and publishes each
 * change to the page. Every public operation except the three flag helpers takes the store's lock
 * first and then calls set_update_state, which alone raises the revision and emits the event.
 * postpone_app_update and commit_update_install each check the other's flag while holding that
 * lock before setting their own.
 */
#include "app_update/state.h"

#include <nlohmann/json.hpp>

#include "app_update/log_target.h"
#include "platform/shell.h"
#include "support/log.h"
#include "support/time.h"

namespace arv::app_update {
namespace {

// Stores the new values and sends the event when anything differs; the caller holds the lock. The
// event goes out under the lock so that events leave in revision order; the shell only queues it.
void set_update_state(platform::Shell& shell, AppUpdateState& state, UpdatePhase phase,
                      std::optional<std::string> version, std::optional<std::uint64_t> install_at) {
  // Only a real change counts: repeating the same phase, version and installAt neither raises the
  // revision nor sends an event.
  if (state.phase == phase && state.version == version && state.install_at == install_at) return;
  state.phase = phase;
  state.version = std::move(version);
  state.install_at = install_at;
  // The revision is raised before the JSON is built, so the event carries the new number.
  ++state.revision;
  // A failed send changes nothing here: the page asks for the value when it starts.
  try {
    shell.emit(std::string(kAppUpdateStateEvent), app_update_state_json(state));
  } catch (...) {
  }
}

}  // namespace

std::string_view phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle:
      return "idle";
    case UpdatePhase::waiting:
      return "waiting";
    case UpdatePhase::installing:
      return "installing";
  }
  // Reached only for a value outside the enumeration; such a value is shown as "idle".
  return "idle";
}

UpdateStateStore& update_state_store() {
  static UpdateStateStore store;
  return store;
}

AppUpdateState init_update_state() {
  return AppUpdateState{};
}

nlohmann::ordered_json app_update_state_json(const AppUpdateState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = phase_text(state.phase);
  out["version"] = state.version ? nlohmann::ordered_json(*state.version) : nullptr;
  out["installAt"] = state.install_at ? nlohmann::ordered_json(*state.install_at) : nullptr;
  out["revision"] = state.revision;
  return out;
}

std::string serialize_app_update_state(const AppUpdateState& state) {
  // Compact, and never throwing on a version that is not UTF-8.
  return app_update_state_json(state).dump(-1, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace);
}

// Returns a copy, so the lock is released before the caller reads the fields.
AppUpdateState get_app_update_state(UpdateStateStore& store) {
  auto state = store.state_.lock();
  return *state;
}

bool postpone_app_update(platform::Shell& shell, UpdateStateStore& store) {
  auto state = store.state_.lock();
  // Checked under the lock that commit_update_install also takes, so a postponement cannot slip in
  // between a commit's check and its publication.
  if (store.committed_.load()) return false;
  store.postponed_.store(true);
  set_update_state(shell, *state, UpdatePhase::idle, std::nullopt, std::nullopt);
  log::info(kUpdateLogTarget, "Automatic update postponed to the next launch");
  return true;
}

void apply_update_state(platform::Shell& shell, UpdatePhase phase,
                        std::optional<std::string> version, std::optional<std::uint64_t> install_at,
                        UpdateStateStore& store) {
  auto state = store.state_.lock();
  // "idle" always passes, so failures and give-ups still clear the page after a postponement.
  if (phase != UpdatePhase::idle && store.postponed_.load()) return;
  set_update_state(shell, *state, phase, std::move(version), install_at);
}

bool commit_update_install(platform::Shell& shell, std::string version, UpdateStateStore& store) {
  auto state = store.state_.lock();
  if (store.postponed_.load()) return false;
  store.committed_.store(true);
  // The clock is read inside the lock, so installAt is the moment of the commit itself.
  const std::uint64_t now = unix_millis(store.clock_());
  set_update_state(shell, *state, UpdatePhase::installing, std::move(version), now);
  return true;
}

bool is_update_postponed(const UpdateStateStore& store) {
  return store.postponed_.load();
}

bool is_install_committed(const UpdateStateStore& store) {
  return store.committed_.load();
}

// Leaves the postponed flag and the published state as they are; only the committed flag goes back
// to false.
void clear_install_committed(UpdateStateStore& store) {
  store.committed_.store(false);
}

}  // namespace arv::app_update
