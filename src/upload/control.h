// The stop signal of one upload run (`UploadControl`): the pause and cancel commands set a flag
// and wake every waiter; the run's waits end on it. Also the waits built on it and the fixed
// settings (`EngineConfig`) a runner hands to every pass, every time constant among them so that
// tests can shorten them.
//
// Threads: the flags are set on the main thread (while the running-session slot is locked) and
// read without a lock by the run's coroutines on the runtime's orchestration thread; the waits
// run there. The flags only ever go from false to true. Failures: none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "runtime/notify.h"
#include "upload/presigned_put.h"

namespace arv::upload {

struct UploadControl {
  runtime::Notify notify;
  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};

  bool stop_requested() const { return paused.load() || cancelled.load(); }
  // Sets `paused` / `cancelled` and wakes every waiter (the stop protocol's sending side).
  void request_pause();
  void request_cancel();
};

// Fixed for a run. The defaults are the product's values.
struct EngineConfig {
  std::uint32_t concurrency = 8;               // width of the worker pool
  std::size_t credentials_chunk_size = 50;     // files per "get-credentials" request
  std::chrono::milliseconds tick{250};         // progress period
  std::chrono::milliseconds retry_unit{1000};  // unit of the session-level retry waits
  // Base of the per-call and per-attempt retry delays, and the length of one second of a
  // service's rate-limit wait inside a pass.
  std::chrono::milliseconds retry_base{100};
  std::chrono::milliseconds rate_limit_second{1000};
  TransferLimits transfer;
};

// Completes as soon as the control is paused or cancelled. Registers for the wake-up before it
// reads the flags, so a stop between the reading and the waiting is not missed.
boost::asio::awaitable<void> wait_for_stop(std::shared_ptr<UploadControl> control);

enum class RetryWait { Elapsed, Stopped };

// Waits `delay` or until the control is stopped, whichever comes first; when both are ready
// together either may win (drawn at random each time).
boost::asio::awaitable<RetryWait> poll_retry_wait(std::chrono::milliseconds delay,
                                                  std::shared_ptr<UploadControl> control);

// poll_retry_wait that answers whether to go on: false when stopped first, and also when a flag
// is set by the time the delay ended.
boost::asio::awaitable<bool> sleep_or_stop(std::chrono::milliseconds delay,
                                           std::shared_ptr<UploadControl> control);

}  // namespace arv::upload
