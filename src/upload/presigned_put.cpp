#include "upload/presigned_put.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/reply.h"
#include "net/retry_after.h"
#include "runtime/blocking.h"

namespace arv::upload {
namespace {

namespace asio = boost::asio;

struct Stalled {};
struct OverallExpired {};

// Fires once `sent` has stood still for `stall`; never returns otherwise.
asio::awaitable<Stalled> stall_watchdog(std::shared_ptr<std::atomic<std::uint64_t>> sent,
                                        std::chrono::milliseconds stall) {
  const auto period = stall_check_period(stall);
  std::uint64_t last = sent->load();
  auto moved_at = std::chrono::steady_clock::now();
  for (;;) {
    co_await runtime::sleep_for(period);
    const std::uint64_t now_sent = sent->load();
    const auto now = std::chrono::steady_clock::now();
    if (now_sent != last) {
      last = now_sent;
      moved_at = now;
    } else if (now - moved_at >= stall) {
      co_return Stalled{};
    }
  }
}

asio::awaitable<OverallExpired> overall_limit(std::chrono::milliseconds limit) {
  co_await runtime::sleep_for(limit);
  co_return OverallExpired{};
}

// The store's reply is empty or a short error text: only its status and headers count, and the
// transfer's outcome is taken the moment they arrive, before the watchdog, the overall limit or a
// stop can come between. The body that follows at once is still read (and dropped), so the
// connection can carry the next file: closing it would cost every file a new TLS handshake. A
// body that is longer than the cap or later than the grace closes the connection instead.
constexpr std::size_t kStoreReplyMaxBytes = 64 << 10;
constexpr std::chrono::milliseconds kStoreReplyGrace{500};

asio::awaitable<Result<net::ResponseHead, net::HttpError>> send_for_head(net::HttpClient client,
                                                                         net::Request request) {
  const net::BodyDrain drain{.max_bytes = kStoreReplyMaxBytes, .grace = kStoreReplyGrace};
  co_return co_await client.head_of(std::move(request), drain);
}

// The bytes stored are the file's only if it did not change while they were read: a file still
// being written (a camera's or a copy's) is not confirmed half-written. Compared through the
// descriptor that was read, so a file renamed over the path in between does not count.
asio::awaitable<Result<void, ApiError>> unchanged_since(runtime::Runtime& runtime,
                                                        std::shared_ptr<std::FILE> file,
                                                        net::FileStamp before) {
  auto look = [file = std::move(file)] { return net::stamp_of(file.get()); };
  auto after = co_await runtime::run_blocking_abandonable(runtime, std::move(look));
  if (!after) co_return fail(local_file_error(after.error()));
  if (*after != before) co_return fail(ApiError::local_file("file changed while sending"));
  co_return Result<void, ApiError>{};
}

}  // namespace

std::chrono::milliseconds stall_check_period(std::chrono::milliseconds stall) {
  return std::max(stall / 8, std::chrono::milliseconds(10));
}

ApiError store_refusal(int status, std::optional<std::string_view> retry_after) {
  if (status == 429) {
    std::uint64_t secs = 0;
    if (retry_after && net::is_header_text(*retry_after))
      secs = net::retry_after_seconds(*retry_after).value_or(0);
    return ApiError::rate_limited(std::min(secs, kStoreMaxRetryAfterSecs));
  }
  return ApiError::storage(static_cast<std::uint16_t>(std::clamp(status, 0, 65535)));
}

asio::awaitable<Result<void, ApiError>> put_presigned_file(
    runtime::Runtime& runtime, ApiClient client, std::string upload_url,
    std::filesystem::path local_path, std::string content_type, std::uint64_t size,
    std::shared_ptr<std::atomic<std::uint64_t>> sent, TransferLimits limits) {
  // Abandonable: a pause or a cancel does not wait for a file system that hangs.
  auto open = [path = std::move(local_path)] { return net::FileBody::open(path); };
  auto body = co_await runtime::run_blocking_abandonable(runtime, std::move(open));
  if (!body) co_return fail(local_file_error(body.error()));
  if (body->size != size)
    co_return fail(
        ApiError::local_file(fmt::format("size changed ({} → {} bytes)", size, body->size)));
  if (!sent) sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  body->sent = sent;
  // Kept to look at the file again once the store has it.
  const std::shared_ptr<std::FILE> file = body->file;
  const net::FileStamp before = body->opened;

  net::Request request("PUT", upload_url);
  request.file_body(std::move(*body), std::move(content_type));

  using namespace asio::experimental::awaitable_operators;
  auto transfer = send_for_head(client.transfer, std::move(request));
  auto watchdog = stall_watchdog(sent, limits.stall);
  auto limit = overall_limit(limits.overall);
  // The losers are cancelled: a request still in flight is aborted and its file closed.
  auto outcome = co_await (std::move(transfer) || std::move(watchdog) || std::move(limit));

  if (std::holds_alternative<Stalled>(outcome))
    co_return fail(ApiError::network(
        fmt::format("stalled for {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count())));
  if (std::holds_alternative<OverallExpired>(outcome))
    co_return fail(ApiError::network("timed out"));
  auto& head = std::get<0>(outcome);
  if (!head) co_return fail(transport_error(head.error(), upload_url));
  if (head->status < 200 || head->status > 299)
    co_return fail(store_refusal(head->status, head->header("Retry-After")));
  // A 2xx before the store had the whole body: it holds nothing, or a truncated object. A refusal
  // sent early (403, 429) keeps its meaning above.
  if (!head->whole_request_sent)
    co_return fail(ApiError::network("the store answered before the whole file was sent"));
  co_return co_await unchanged_since(runtime, file, before);
}

}  // namespace arv::upload
