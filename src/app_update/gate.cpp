#include "app_update/gate.h"

#include <utility>

#include "download/registries.h"
#include "support/poisonable_mutex.h"

namespace arv::app_update {
namespace {

struct UpdateGate {
  std::uint32_t busy_count = 0;
  bool installing = false;
};

// Created on first use; a broken lock is ignored (lock(), not with_lock()).
PoisonableMutex<UpdateGate>& update_gate() {
  static PoisonableMutex<UpdateGate> gate;
  return gate;
}

}  // namespace

BusyGuard& BusyGuard::operator=(BusyGuard&& other) noexcept {
  if (this != &other) {
    if (std::exchange(held_, false)) end_busy_operation();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

BusyGuard::~BusyGuard() {
  if (held_) end_busy_operation();
}

Result<BusyGuard> begin_busy_operation() {
  auto gate = update_gate().lock();
  if (gate->installing) return fail(kUpdateInstalling);
  ++gate->busy_count;
  return BusyGuard();
}

void end_busy_operation() {
  auto gate = update_gate().lock();
  if (gate->busy_count > 0) --gate->busy_count;
}

bool is_update_blocked() {
  auto gate = update_gate().lock();
  return gate->busy_count > 0;
}

bool try_enter_installing() {
  auto gate = update_gate().lock();
  if (gate->installing) return true;
  if (gate->busy_count > 0) return false;
  // Read while the gate's lock is held, so that no run can register between the test and the
  // close without having taken its busy guard first.
  if (download::has_active_transfers()) return false;
  gate->installing = true;
  return true;
}

void clear_install_gate() {
  auto gate = update_gate().lock();
  gate->installing = false;
}

}  // namespace arv::app_update
