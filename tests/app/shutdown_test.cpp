// The end of the program while a transfer is in flight.
#include "app/shutdown.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fixtures/fake_service.h"
#include "fixtures/run_coroutine.h"
#include "net/http_client.h"
#include "net/net_test_util.h"
#include "runtime/runtime.h"

namespace arv::app {
namespace {

struct Trace {
  std::atomic<bool> resumed{false};
  std::atomic<bool> cleaned_up{false};
};

struct CleanupMark {
  std::shared_ptr<Trace> trace;
  ~CleanupMark() { trace->cleaned_up = true; }
};

// A task that waits on a transfer; its frame holds a mark of its own cleanup.
boost::asio::awaitable<void> fetch(std::string url, std::shared_ptr<Trace> trace) {
  CleanupMark mark{trace};
  net::HttpClient client;
  net::Request request(std::move(url));
  auto reply = co_await client.send(std::move(request));
  trace->resumed = true;
}

TEST(Shutdown, TransfersInFlightEndWithTheirTasksAndNothingGoesOn) {
  test::FakeService fake;
  fake.serve_blob("/big", test::random_bytes(1 << 20));
  fake.add_fault("GET", "/big", {.stall_after = 4096});
  auto trace = std::make_shared<Trace>();
  auto rt = std::make_unique<runtime::Runtime>(1);
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(rt->executor(), fetch(fake.url("/big"), trace), boost::asio::detached);
  ASSERT_TRUE(fake.wait_for_requests(3, std::chrono::seconds(10)));

  stop_background_work(*rt);
  rt.reset();
  EXPECT_TRUE(trace->cleaned_up);
  EXPECT_FALSE(trace->resumed);  // nothing went on after the loop stopped

  // A later runtime (another test, another program) gets working engines again.
  fake.clear_faults();
  runtime::Runtime again(1);
  net::HttpClient client;
  auto reply = test::run_on(again, client.send(net::Request(fake.url("/big"))));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body.size(), 1u << 20);
}

}  // namespace
}  // namespace arv::app
