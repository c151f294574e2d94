// The update state: the one record through which self-update tells the page what it is doing with
// a new version ("idle", "waiting", "installing"), with a revision raised by one on every change.
// Every change is sent to the page as "app-update-state" while the state's lock is held, so
// events leave in revision order. Two flags belong to it: postponed (the user put updates off
// until the next launch; from then on only "idle" is published) and install committed (from then
// on postponing is refused). Commit and postpone test each other's flag under the same lock, so
// exactly one of them wins when they race.
//
// Threads: any. The lock is a blocking mutex held only for a copy or a change and its event; the
// event is queued by the shell and never waits for the main thread, so a main-thread
// get_app_update_state cannot deadlock against an emit. This lock is never held together with
// the update gate's. A lock left broken by a failure is ignored: the operations go on with the
// value the state holds. Nothing here fails; a failed event send is ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/poisonable_mutex.h"

namespace arv::platform {
class Shell;
}

namespace arv::app_update {

inline constexpr std::string_view kAppUpdateStateEvent = "app-update-state";

enum class UpdatePhase { idle, waiting, installing };

// "idle", "waiting" or "installing".
std::string_view phase_text(UpdatePhase phase);

struct AppUpdateState {
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<std::string> version;       // of the pending update; none when none is pending
  std::optional<std::uint64_t> install_at;  // epoch milliseconds: countdown end or commit time
  std::uint64_t revision = 0;               // number of changes since the process started
};

// UPDATE_STATE with its two flags. One per process (update_state_store()); tests build their own
// with a clock of their choice.
class UpdateStateStore {
 public:
  using SystemClock = std::function<std::chrono::system_clock::time_point()>;

  explicit UpdateStateStore(SystemClock clock = [] { return std::chrono::system_clock::now(); })
      : clock_(std::move(clock)) {}
  UpdateStateStore(const UpdateStateStore&) = delete;
  UpdateStateStore& operator=(const UpdateStateStore&) = delete;

 private:
  friend AppUpdateState get_app_update_state(UpdateStateStore&);
  friend bool postpone_app_update(platform::Shell&, UpdateStateStore&);
  friend void apply_update_state(platform::Shell&, UpdatePhase, std::optional<std::string>,
                                 std::optional<std::uint64_t>, UpdateStateStore&);
  friend bool commit_update_install(platform::Shell&, std::string, UpdateStateStore&);
  friend bool is_update_postponed(const UpdateStateStore&);
  friend bool is_install_committed(const UpdateStateStore&);
  friend void clear_install_committed(UpdateStateStore&);

  PoisonableMutex<AppUpdateState> state_;
  std::atomic<bool> postponed_{false};  // UPDATE_POSTPONED
  std::atomic<bool> committed_{false};  // INSTALL_COMMITTED
  SystemClock clock_;
};

// The process's store, created on first use: phase "idle", no version, no installAt, revision 0.
UpdateStateStore& update_state_store();

// The initial value.
AppUpdateState init_update_state();

// The compact JSON object {"phase":..,"version":..,"installAt":..,"revision":..}, always all four
// keys in this order; an absent version or installAt is null.
nlohmann::ordered_json app_update_state_json(const AppUpdateState& state);
std::string serialize_app_update_state(const AppUpdateState& state);

// A copy of the current value.
AppUpdateState get_app_update_state(UpdateStateStore& store = update_state_store());

// Puts automatic updates off until the next launch: publishes "idle" and answers true; answers
// false, changing nothing, once the install is committed.
bool postpone_app_update(platform::Shell& shell, UpdateStateStore& store = update_state_store());

// Publishes a phase. After a postponement only "idle" is published; the others are dropped.
// Values equal to the stored ones change nothing and send nothing.
void apply_update_state(platform::Shell& shell, UpdatePhase phase,
                        std::optional<std::string> version, std::optional<std::uint64_t> install_at,
                        UpdateStateStore& store = update_state_store());

// Commits the install of `version`: marks it committed and publishes "installing" with the
// present moment as installAt; answers true. Answers false, changing nothing, after a
// postponement.
bool commit_update_install(platform::Shell& shell, std::string version,
                           UpdateStateStore& store = update_state_store());

// The flags, read without the lock (the update task polls the first between its waits).
bool is_update_postponed(const UpdateStateStore& store = update_state_store());
bool is_install_committed(const UpdateStateStore& store = update_state_store());

// Clears the install commit, without the lock, after an install that did not go ahead; postponing
// is possible again afterwards. Part of the gate's reset_install_flags.
void clear_install_committed(UpdateStateStore& store = update_state_store());

}  // namespace arv::app_update
