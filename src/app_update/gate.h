// The update gate: keeps the installation of a new version away from work in progress. Commands
// that start transfers hold a busy guard while they run; once the update task has closed the gate
// (an install is under way) new guards are refused with "UPDATE_INSTALLING" until it opens again.
//
// One gate per process, behind one blocking mutex. A lock left broken by a failure is ignored: the
// gate goes on with its values. Lock order: the gate's lock is taken before the registries it
// reads (the running downloads), never while one of them is held.
#pragma once

#include <cstdint>

#include "support/result.h"

namespace arv::app_update {

inline constexpr const char* kUpdateInstalling = "UPDATE_INSTALLING";

// Proof that a command counts as busy; releasing it (by destruction, on every way out of its
// holder) runs end_busy_operation exactly once. Movable; a moved-from guard releases nothing.
class BusyGuard {
 public:
  BusyGuard(BusyGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  BusyGuard& operator=(BusyGuard&& other) noexcept;
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard();

 private:
  friend Result<BusyGuard> begin_busy_operation();
  BusyGuard() = default;
  bool held_ = true;
};

// Answers "UPDATE_INSTALLING", changing nothing, while the gate is closed; otherwise raises the
// busy count and answers a guard.
Result<BusyGuard> begin_busy_operation();

// Lowers the busy count by one, never below 0. Called by BusyGuard only.
void end_busy_operation();

// Whether running work keeps an update waiting: a busy guard is held.
bool is_update_blocked();

// Closes the gate when nothing runs, testing and closing in one critical section: answers true
// when the gate is closed on return (also when it already was), false when a busy guard is held
// or a download is registered.
bool try_enter_installing();

// Opens the gate again after an install that did not go ahead.
void clear_install_gate();

}  // namespace arv::app_update
