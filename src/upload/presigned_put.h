// The PUT of one local file to the presigned object-store address issued for its asset.
//
// Only the regular file at the path itself is opened, never through a link and never waiting
// (a FIFO, a device, a folder or a link there fails "not a regular file" at once). The file must
// still have its recorded size (checked before any connection). Its bytes are
// streamed from the file, exactly `size` of them with Content-Length and the content type given;
// no Authorization header is added (the address carries its own credentials in its query). The
// bytes handed to the connection are added to `sent` as they go. A transfer whose counter stands
// still for the stall limit ends "stalled for {}s"; one still waiting for a reply after the
// overall limit ends "timed out". The reply's head decides the moment it arrives; its body is
// never waited for. Dropping (cancelling) the awaiting coroutine aborts the request at once and
// frees its connection; nothing is reported then, also while the file is still being opened or
// looked at on the blocking pool (that job ends on its own). A store's success counts only when
// the file's size and last-write time are still those it was opened with; otherwise the transfer
// fails "file changed while sending".
//
// Threads: runs on the runtime's orchestration thread; the file is opened on its blocking pool
// and read on an HTTP engine thread. `sent` is only ever added to, with atomic additions.
// Failures: ApiError. No error text holds the presigned address's query.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "support/result.h"
#include "upload/api_client.h"
#include "upload/api_error.h"

namespace arv::upload {

// A 429 from the store asks for at most this wait.
inline constexpr std::uint64_t kStoreMaxRetryAfterSecs = 3600;

// Time limits of one transfer; tests shorten them.
struct TransferLimits {
  std::chrono::milliseconds stall{120'000};
  std::chrono::milliseconds overall{3'600'000};
};

// The watchdog's check period: an eighth of the stall limit, never below 10 ms.
std::chrono::milliseconds stall_check_period(std::chrono::milliseconds stall);

// The store's refusal: 429 RateLimited with min(Retry-After, 3600) s (0 when absent or not
// plain seconds), any other status Storage with that status.
ApiError store_refusal(int status, std::optional<std::string_view> retry_after);

boost::asio::awaitable<Result<void, ApiError>> put_presigned_file(
    runtime::Runtime& runtime, ApiClient client, std::string upload_url,
    std::filesystem::path local_path, std::string content_type, std::uint64_t size,
    std::shared_ptr<std::atomic<std::uint64_t>> sent, TransferLimits limits = {});

}  // namespace arv::upload
