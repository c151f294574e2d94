// Time-outs, cancellation, TLS verification and connection reuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "fixtures/fake_service.h"
#include "fixtures/ports.h"
#include "fixtures/run_coroutine.h"
#include "net/http_client.h"
#include "net/net_test_util.h"

namespace arv::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using arv::test::FakeReply;
using arv::test::FakeRequest;
using arv::test::FakeService;
using arv::test::Fault;
using arv::test::random_bytes;
using arv::test::run_cancellable;
using arv::test::run_coro;
using testing::HasSubstr;

// 1048576 bytes.
constexpr size_t kMiB = 1024 * 1024;

// A loopback listener whose accept queue is full, so a new connection attempt is never answered.
class UnansweringListener {
 public:
  // The zero-filled address has port 0, so bind lets the kernel pick a free loopback port, which
  // getsockname then reads back. With a backlog of 0 and no accept call, completed connections
  // pile up in the queue.
  UnansweringListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Connect until an attempt stays unanswered: the queue is then full.
    for (int i = 0; i < 64; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // The fillers stay open until destruction, so the queue stays full for the whole test.
      fillers_.push_back(s);
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{s, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~UnansweringListener() {
    for (int s : fillers_) ::close(s);
    ::close(listener_);
  }
  int port() const { return port_; }
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// Three ways of not getting connected are all reported as Connect: a connect time-out against the
// full listener, a total time-out that expires while still connecting, and a refused port.
TEST(HttpFailure, ConnectTimeoutAndRefusalAreConnectErrors) {
  UnansweringListener silent;
  ASSERT_TRUE(silent.full());
  HttpClient client({.connect_timeout = 300ms});
  auto timed_out =
      run_coro(client.send(Request("http://127.0.0.1:" + std::to_string(silent.port()) + "/x")));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::Connect) << timed_out.error().message;
  // The pattern accepts either "Time" or "time" anywhere in the message.
  EXPECT_THAT(timed_out.error().message, testing::ContainsRegex("[Tt]ime"));

  // A total time-out that fires while still connecting also counts as a failure to connect.
  HttpClient total_only({.timeout = 300ms});
  auto total = run_coro(
      total_only.send(Request("http://127.0.0.1:" + std::to_string(silent.port()) + "/x")));
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, HttpErrorKind::Connect) << total.error().message;

  auto refused = run_coro(client.send(
      Request("http://127.0.0.1:" + std::to_string(arv::test::closed_loopback_port()) + "/x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect) << refused.error().message;
}

TEST(HttpFailure, TotalTimeoutAndStallLimitAreTimeouts) {
  FakeService fake;
  fake.route("GET", "/slow", [](const FakeRequest&) { return FakeReply::text("late"); });
  // The 10 s delay is far longer than the 300 ms total time-out used below.
  fake.add_fault("GET", "/slow", {.delay = 10s});
  // random_bytes returns something that is dereferenced further on to reach its bytes.
  fake.serve_blob("/stalls", random_bytes(1 * kMiB));
  // Stalls right after the head: libcurl averages the speed over recent seconds, so bytes
  // received just before a stall would delay the stall limit by that long.
  fake.add_fault("GET", "/stalls", {.stall_after = 0});

  HttpClient with_timeout({.timeout = 300ms});
  auto late = run_coro(with_timeout.send(Request(fake.url("/slow"))));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, HttpErrorKind::Timeout) << late.error().message;
  EXPECT_THAT(late.error().message, HasSubstr("timed out"));

  // The total time-out covers the body too.
  auto stalled_total = run_coro(with_timeout.send(Request(fake.url("/stalls"))));
  ASSERT_FALSE(stalled_total);
  EXPECT_EQ(stalled_total.error().kind, HttpErrorKind::Timeout);

  // With at least 1 byte per second required over 1 s, a body that stalls right after the head
  // fails after about a second with a "too slow" Timeout.
  HttpClient with_stall_limit({.low_speed_bytes = 1, .low_speed_time = 1s});
  auto stalled = run_coro(with_stall_limit.send(Request(fake.url("/stalls"))));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::Timeout);
  EXPECT_THAT(stalled.error().message, HasSubstr("too slow"));
}

TEST(HttpFailure, TlsIsVerifiedAgainstTheTrustedAuthorities) {
  FakeService fake({.tls = true});
  fake.route("GET", "/hello", [](const FakeRequest&) { return FakeReply::text("hi"); });
  // base_url already uses https, so fake.url gives https addresses.
  ASSERT_THAT(fake.base_url(), testing::StartsWith("https://"));

  HttpClient trusting({.ca_file = fake.ca_file()});
  auto ok = run_coro(trusting.send(Request(fake.url("/hello"))));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "hi");
  // Connecting by the name localhost also verifies, so the fake's certificate is accepted for that
  // name as well as for base_url's host.
  auto by_name = run_coro(
      trusting.send(Request("https://localhost:" + std::to_string(fake.port()) + "/hello")));
  ASSERT_TRUE(by_name) << by_name.error().message;

  HttpClient system_only;
  auto refused = run_coro(system_only.send(Request(fake.url("/hello"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Tls) << refused.error().message;
  EXPECT_THAT(refused.error().message, HasSubstr("certificate"));
  // The two recorded requests are ok and by_name.
  EXPECT_EQ(fake.requests().size(), 2u);  // the refused handshake never sent its request
}

class KeepAlive : public testing::TestWithParam<bool> {};

// Runs once over plain http and once over TLS. Summed over six sequential requests,
// new_connections is 1, and the server saw exactly one connection.
TEST_P(KeepAlive, SequentialRequestsReuseOneConnection) {
  FakeService fake({.tls = GetParam()});
  fake.route("GET", "/n/.*", [](const FakeRequest& r) { return FakeReply::text(r.path); });
  fake.serve_blob("/cut", random_bytes(100000));
  // With times = 1, only the first /cut is cut short, after 10 bytes; the second is served whole.
  fake.add_fault("GET", "/cut", {.truncate_after = 10, .times = 1});
  HttpClient client({.ca_file = fake.ca_file()});

  long opened = 0;
  for (int i = 0; i < 6; ++i) {
    auto r = run_coro(client.send(Request(fake.url("/n/" + std::to_string(i)))));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "/n/" + std::to_string(i));
    opened += r->new_connections;
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(fake.connection_count(), 1u);

  // A connection broken by a cut body is not reused.
  ASSERT_FALSE(run_coro(client.send(Request(fake.url("/cut")))));
  auto after = run_coro(client.send(Request(fake.url("/cut"))));
  ASSERT_TRUE(after) << after.error().message;
  // The retry opened a fresh connection instead of reusing the broken one.
  EXPECT_EQ(after->new_connections, 1);
}

// The parameter names the two instances "Plain" and "Tls".
INSTANTIATE_TEST_SUITE_P(PlainAndTls, KeepAlive, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(HttpFailure, CancelMidBodyAbortsAndClosesTheConnection) {
  FakeService fake;
  auto blob = random_bytes(4 * kMiB, 9);
  fake.serve_blob("/big", blob);
  // The body stops after 1 MiB once, so the transfer stays open with no more bytes arriving until
  // it is cancelled.
  fake.add_fault("GET", "/big", {.stall_after = 1 * kMiB, .times = 1});
  HttpClient client;

  asio::io_context io;
  asio::cancellation_signal cancel;
  std::uint64_t received = 0;
  bool cancel_posted = false;
  // The consumer always returns true, so the abort can only come from the cancellation signal.
  // cancel_posted keeps it to a single emit, and posting the emit to io makes it run after the
  // consumer has returned rather than inside the callback.
  BodyConsumer consumer([&](std::span<const char> chunk) {
    received += chunk.size();
    if (received >= 1 * kMiB && !cancel_posted) {
      cancel_posted = true;
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    }
    return true;
  });
  // run_cancellable's result has_value() once the coroutine has finished; the inner Result then
  // holds the send outcome.
  auto result = run_cancellable(io, cancel, client.stream(Request(fake.url("/big")), consumer));

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, HttpErrorKind::Aborted);
  // Exactly 1 MiB, because the fault sends nothing after its first 1 MiB.
  EXPECT_EQ(received, 1 * kMiB);
  // The server sees its client leave: the connection was closed, not parked.
  EXPECT_TRUE(fake.wait_for_peer_closes(1, 10s));

  // The fault's single use is spent, so a new request receives all 4 MiB.
  auto next = run_coro(client.send(Request(fake.url("/big"))));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, *blob);
}

TEST(HttpFailure, CancelWhileWaitingForTheHeadAborts) {
  FakeService fake;
  fake.route("GET", "/slow", [](const FakeRequest&) { return FakeReply::text("late"); });
  fake.add_fault("GET", "/slow", {.delay = 60s});
  HttpClient client;

  asio::io_context io;
  asio::cancellation_signal cancel;
  // The watcher posts the cancel only once the fake has recorded the request, so the cancellation
  // lands while the client waits for the head of a reply delayed by 60 s.
  std::thread watcher([&] {
    if (fake.wait_for_requests(1, 30s))
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  });
  auto result = run_cancellable(io, cancel, client.send(Request(fake.url("/slow"))));
  // Joined after run_cancellable returns, so the watcher cannot outlive io and cancel, which its
  // lambda uses by reference.
  watcher.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, HttpErrorKind::Aborted);
  // The message is fixed, regardless of the stage at which the request was waiting.
  EXPECT_EQ(result->error().message, "request cancelled");
}

TEST(HttpFailure, CoroutineCancelledBeforehandGetsAnAbortedRequestWithoutIo) {
  FakeService fake;
  fake.route("GET", "/x", [](const FakeRequest&) { return FakeReply::text("x"); });
  HttpClient client;

  asio::io_context io;
  asio::cancellation_signal cancel;
  auto task = [&]() -> asio::awaitable<Result<Response, HttpError>> {
    // By default asio throws at the next co_await of a cancelled coroutine; without that, the
    // request must still not run.
    co_await asio::this_coro::throw_if_cancelled(false);
    // The signal is emitted inside the coroutine before send is awaited, so send starts with the
    // cancellation already set.
    cancel.emit(asio::cancellation_type::terminal);  // reaches this coroutine at once
    auto r = co_await client.send(Request(fake.url("/x")));
    co_return r;
  };
  auto result = run_cancellable(io, cancel, task());

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, HttpErrorKind::Aborted);
  // No request reached the service: send returned Aborted without doing any I/O.
  EXPECT_TRUE(fake.requests().empty());
}

// A loop torn down while one of its coroutines awaits a request (a runtime ended mid-request):
// the coroutine goes with the loop, and the answer that comes later resumes nothing.
TEST(HttpFailure, ALoopDestroyedMidRequestTakesTheAwaitingCoroutineWithIt) {
  FakeService fake;
  fake.route("GET", "/slow", [](const FakeRequest&) { return FakeReply::text("late"); });
  fake.add_fault("GET", "/slow", {.delay = 300ms, .times = 1});
  HttpClient client;
  // Its destructor runs when the coroutine frame is destroyed, which makes destruction of the
  // frame observable through gone.
  struct Sentinel {
    std::shared_ptr<std::atomic<bool>> gone;
    ~Sentinel() { gone->store(true); }
  };
  // Both flags are shared pointers captured by value, so they outlive the coroutine frame and the
  // io_context.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  {
    // io lives only in this block, so leaving it destroys io together with the still-suspended
    // coroutine.
    asio::io_context io;
    auto body = [&client, &fake, gone, resumed]() -> asio::awaitable<void> {
      Sentinel sentinel{gone};
      (void)co_await client.send(Request(fake.url("/slow")));
      resumed->store(true);
    };
    asio::co_spawn(io, body, asio::detached);
    std::thread loop([&io] { io.run(); });
    ASSERT_TRUE(fake.wait_for_requests(1, 5s));
    // stop ends run while the coroutine is still waiting for the 300 ms reply, so its frame still
    // exists (gone is false).
    io.stop();
    loop.join();
    EXPECT_FALSE(gone->load());
  }
  EXPECT_TRUE(gone->load());
  // 600 ms is twice the 300 ms delay, so the reply has arrived by now, and resumed staying false
  // shows nothing ran after the frame was gone.
  std::this_thread::sleep_for(600ms);  // the delayed answer has come and gone
  EXPECT_FALSE(resumed->load());
  // The engines go on serving other loops.
  auto again = arv::test::send(client, Request(fake.url("/slow")));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->body, "late");
}

}  // namespace
}  // namespace arv::net
