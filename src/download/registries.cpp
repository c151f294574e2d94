/*
 * Keeps the process's download registries. One is a set of batch ids with a run in progress,
 * behind a poisonable lock, each entry held through an ActiveTransferGuard that removes it when
 * destroyed. The other is a map of cancel senders behind an asynchronous mutex. A run registers
 * its id and keeps the guard for its whole life. A cancel takes the batch's sender out and sets
 * its flag, which until_cancelled observes on the run's side. The registries are one
 * function-local static, built on the first call.
 */
#include "download/registries.h"

#include <chrono>

#include <fmt/format.h>

#include "runtime/blocking.h"

namespace arv::download {

// Nulling the source's registry_ leaves the moved-from guard with nothing to release, so the entry
// is removed exactly once.
ActiveTransferGuard::ActiveTransferGuard(ActiveTransferGuard&& other) noexcept
    : batch_id_(std::move(other.batch_id_)), registry_(std::exchange(other.registry_, nullptr)) {}

// This guard's own entry is released before taking over the other's, so assigning over a live
// guard does not leave its batch registered.
ActiveTransferGuard& ActiveTransferGuard::operator=(ActiveTransferGuard&& other) noexcept {
  if (this != &other) {
    release();
    batch_id_ = std::move(other.batch_id_);
    registry_ = std::exchange(other.registry_, nullptr);
  }
  return *this;
}

ActiveTransferGuard::~ActiveTransferGuard() {
  release();
}

// Exchanging the pointer for null makes release idempotent: the destructor after an earlier
// release finds nothing to remove.
void ActiveTransferGuard::release() {
  if (auto* registry = std::exchange(registry_, nullptr))
    unregister_active_transfer(batch_id_, *registry);
}

boost::asio::awaitable<void> until_cancelled(CancelReceiver cancel) {
  for (;;) {
    // The flag is checked before each wait, so a cancel set before the call, or during a change,
    // ends the wait at once.
    if (cancel.borrow()) co_return;
    if (auto changed = co_await cancel.changed(); !changed) {
      if (cancel.borrow()) co_return;
      // The run dropped its sender: no cancel can come any more. Wait to be cancelled instead.
      co_await runtime::sleep_for(std::chrono::hours(24 * 365));
    }
  }
}

DownloadRegistries& download_registries() {
  static DownloadRegistries registries;
  return registries;
}

Result<ActiveTransferGuard> register_active_transfer(std::string batch_id,
                                                     ActiveTransfers& registry) {
  // The lambda inserts a copy of batch_id, so it can still be moved into the guard. Registering
  // "B1" while "B1" runs makes insert answer false.
  auto inserted = registry.with_lock([&](auto& ids) { return ids.insert(batch_id).second; });
  if (!inserted) return failf("queue lock poisoned: {}", inserted.error());
  if (!*inserted) return failf("Le téléchargement du lot {} est déjà en cours.", batch_id);
  return ActiveTransferGuard(std::move(batch_id), registry);
}

void unregister_active_transfer(std::string_view batch_id, ActiveTransfers& registry) {
  auto guard = registry.lock();
  // With a broken lock the entry stays, and has_active_transfers reports busy in that case anyway.
  if (guard.poisoned()) return;
  if (auto it = guard->find(batch_id); it != guard->end()) guard->erase(it);
}

bool has_active_transfers(ActiveTransfers& registry) {
  auto guard = registry.lock();
  return guard.poisoned() || !guard->empty();
}

boost::asio::awaitable<CancelReceiver> CancelSignals::insert(std::string batch_id) {
  auto [sender, receiver] = runtime::Watch<bool>::make(false);
  std::optional<CancelSender> previous;
  {
    // previous lives outside the locked block, so a replaced sender is dropped only after the lock
    // is released.
    auto lock = co_await mutex_.lock();
    auto it = senders_.find(batch_id);
    if (it != senders_.end()) {
      previous.emplace(std::move(it->second));
      it->second = std::move(sender);
    } else {
      senders_.emplace(std::move(batch_id), std::move(sender));
    }
  }
  // A sender left over under this id is dropped here, which closes its channel.
  co_return std::move(receiver);
}

boost::asio::awaitable<void> CancelSignals::remove(std::string batch_id) {
  // Declared before the lock, so the removed sender is destroyed after the lock is released.
  std::optional<CancelSender> removed;
  auto lock = co_await mutex_.lock();
  if (auto it = senders_.find(batch_id); it != senders_.end()) {
    removed.emplace(std::move(it->second));
    senders_.erase(it);
  }
}

boost::asio::awaitable<void> CancelSignals::cancel(std::string batch_id) {
  auto lock = co_await mutex_.lock();
  auto it = senders_.find(batch_id);
  if (it == senders_.end()) co_return;
  // The sender is erased before sending, so a second cancel of the same batch finds nothing and
  // returns.
  CancelSender sender = std::move(it->second);
  senders_.erase(it);
  sender.send(true);  // stores nothing when no receiver is left
}

boost::asio::awaitable<void> cancel_batch_download(std::string batch_id) {
  co_await download_registries().cancel_signals.cancel(std::move(batch_id));
}

}  // namespace arv::download
