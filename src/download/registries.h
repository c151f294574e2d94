// The download registries: which batches have a run in progress (one run per batch), the cancel
// signal of each run that is transferring, and the lock that keeps flat-mode runs from
// overlapping. One set of them per process, created on first use; tests may build their own.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace arv::download {

// The batch ids whose run is in progress, compared byte for byte. A holder that fails inside the
// lock breaks it for good: new runs are then refused and downloads count as busy.
using ActiveTransfers = PoisonableMutex<std::set<std::string, std::less<>>>;

// A run's cancel flag: false until `cancel_download` asks the run to stop.
using CancelSender = runtime::Watch<bool>::Sender;
using CancelReceiver = runtime::Watch<bool>::Receiver;

// Ends once the cancel flag is set; a wait of a run raced against it stops at once. Cancelling the
// caller ends it too (with operation_aborted).
boost::asio::awaitable<void> until_cancelled(CancelReceiver cancel);

// Proof that a run holds its entry in ActiveTransfers; dropping it removes the entry.
class ActiveTransferGuard {
 public:
  ActiveTransferGuard(ActiveTransferGuard&& other) noexcept;
  ActiveTransferGuard& operator=(ActiveTransferGuard&& other) noexcept;
  ActiveTransferGuard(const ActiveTransferGuard&) = delete;
  ActiveTransferGuard& operator=(const ActiveTransferGuard&) = delete;
  ~ActiveTransferGuard();

  const std::string& batch_id() const { return batch_id_; }

 private:
  friend Result<ActiveTransferGuard> register_active_transfer(std::string batch_id,
                                                              ActiveTransfers& registry);
  ActiveTransferGuard(std::string batch_id, ActiveTransfers& registry)
      : batch_id_(std::move(batch_id)), registry_(&registry) {}
  void release();

  std::string batch_id_;
  ActiveTransfers* registry_;  // null once moved from
};

// The senders of the runs that are transferring, by batch id, behind an asynchronous lock.
class CancelSignals {
 public:
  // Creates the run's cancel channel (false), stores its sender under `batch_id` (closing any
  // sender stored there before) and answers the run's receiver. From then on a cancel reaches it.
  boost::asio::awaitable<CancelReceiver> insert(std::string batch_id);

  // Drops the sender stored under `batch_id`, if it is still there. Receivers keep the last value.
  boost::asio::awaitable<void> remove(std::string batch_id);

  // Takes the sender out and sets the flag (when a receiver still exists); nothing when the batch
  // is not transferring.
  boost::asio::awaitable<void> cancel(std::string batch_id);

 private:
  runtime::AsyncMutex mutex_;
  std::map<std::string, CancelSender> senders_;
};

struct DownloadRegistries {
  ActiveTransfers active_transfers;
  CancelSignals cancel_signals;
  // Held by a flat-mode run from just after its settings are read until it ends; waiters are
  // served in arrival order.
  runtime::AsyncMutex flat_download_lock;
};

// The process's registries.
DownloadRegistries& download_registries();

// Adds `batch_id`; fails with "queue lock poisoned: {}" when the lock is broken, or with
// "Le téléchargement du lot {} est déjà en cours." when the batch already has a run.
Result<ActiveTransferGuard> register_active_transfer(
    std::string batch_id, ActiveTransfers& registry = download_registries().active_transfers);

// Removes `batch_id` (an absent id is no error); removes nothing when the lock is broken.
void unregister_active_transfer(std::string_view batch_id,
                                ActiveTransfers& registry = download_registries().active_transfers);

// True while any run is registered, and whenever the lock is broken. Asked by the self-update
// task before it installs.
bool has_active_transfers(ActiveTransfers& registry = download_registries().active_transfers);

// The body of `cancel_download`, over the process's registries.
boost::asio::awaitable<void> cancel_batch_download(std::string batch_id);

}  // namespace arv::download
