// The upload session runner: the one background task that drives a session from the moment a
// command hands it over until the session rests. It repeats engine passes over the open files,
// publishes progress every tick while a pass runs, checks with the service which files already
// arrived when it closed the session, retries a failed pass after growing waits, records the
// outcome, sends the last snapshot, frees the running-session slot and sends "upload-finished".
//
// Threads: the runner is one coroutine on the runtime's orchestration thread; its pass, the
// pass's tasks and its progress ticks interleave there. Database calls are synchronous. It holds
// no lock across a wait. Failures: none thrown; every failure ends in the run's outcome.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/app_handle.h"
#include "support/result.h"
#include "upload/api_client.h"
#include "upload/control.h"
#include "upload/outcome.h"
#include "upload/registry.h"

namespace arv::upload {

// Waits before the next try of a session after a pass without progress, in units of
// EngineConfig::retry_unit; the last one repeats.
inline constexpr std::array<std::uint64_t, 5> kSessionRetryWaitsSecs = {5, 15, 30, 60, 120};
// Passes without progress after which the run gives up.
inline constexpr std::uint32_t kSessionRetryLimit = 15;
// Asset ids per status request when a closed session is verified.
inline constexpr std::size_t kAssetStatusChunkSize = 200;
// Workers when the settings cannot be read.
inline constexpr std::uint32_t kDefaultUploadWorkers = 8;

// How a run is set up. The engine's time constants default to the product's values; the service
// fields, when left empty, are filled by the command layer with the build's service address and
// the sign-in's token gate (commands/upload_runner.h).
struct RunnerOptions {
  EngineConfig engine;  // `concurrency` is taken from the settings
  std::string base_url;
  UploadTokenSource access_token;
  std::filesystem::path ca_file;  // trusted besides the system's (tests)
};

// The wait before the next pass, in retry units: the table's entry for `retry_count` passes
// without progress (the first after a pass that made progress), or the outcome's rate-limit wait
// when longer. A wait beyond 32 bits is held at the largest 32-bit count rather than wrapped
// (wrapping would turn a very long wait into almost none).
std::uint32_t session_retry_wait(std::uint32_t retry_count, const UploadSessionOutcome& outcome);

// The task body. `config.concurrency` is the worker count.
boost::asio::awaitable<void> run_upload_session(AppHandle app, std::string session_id,
                                                std::shared_ptr<UploadControl> control,
                                                ApiClient client, EngineConfig config,
                                                ActiveUploadGuard guard);

// Starts the runner of a session whose slot the caller has claimed: the slot guard first (every
// failure below frees the slot), the session row ("UPLOAD_NOT_FOUND" or the database's text), the
// client bound to the session's organisation, the worker count from the settings (clamped to
// 1..32; 8 when they cannot be read); then spawns the task and answers at once. `options` must
// name the service (base_url and access_token).
Status spawn_session_runner(AppHandle app, std::string session_id,
                            std::shared_ptr<UploadControl> control, RunnerOptions options);

}  // namespace arv::upload
