// A signed-in world for the session tests: a real database file, a key folder, the fake service
// with its sign-in routes, a runtime, an own AuthGate and a clock the test moves.
#pragma once

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "auth/session.h"
#include "auth/token_store.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "fixtures/fake_auth.h"
#include "fixtures/fake_service.h"
#include "fixtures/ports.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"

namespace arv::auth {

// An address on 127.0.0.1 where nothing listens (a port the system handed out and took back).
inline std::string closed_port_url() {
  return "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
}

class AuthFixture : public ::testing::Test {
  static boost::asio::awaitable<void> hold(AuthGate* gate, std::promise<void>* locked,
                                           runtime::OneShot<bool>::Receiver release) {
    auto held = co_await gate->lock();
    locked->set_value();
    co_await release.receive();
  }
  static boost::asio::awaitable<void> forget(AuthGate* gate) {
    auto held = co_await gate->lock();
    held.remembered().reset();
  }

 protected:
  static constexpr std::int64_t kStart = 1'700'000'000;

  test::TestDatabase database;
  test::TempDir config;
  std::atomic<std::int64_t> clock{kStart};
  test::FakeService service;
  test::FakeAuth fake{service, {.now = [this] { return clock.load(); }}};
  AuthGate gate;
  runtime::Runtime rt{1};

  AuthContext ctx() {
    AuthContext c;
    c.base_url = service.base_url();
    c.key_dir = config / "keys";
    c.now = [this] { return clock.load(); };
    c.gate = &gate;
    return c;
  }

  // Runs a coroutine on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return test::run_on(rt, std::move(work));
  }

  // Stores a pair the fake service knows, whose access token expires `ttl` seconds from now.
  test::FakeAuth::IssuedPair sign_in_with_ttl(std::int64_t ttl) {
    auto pair = fake.issue_pair(clock + ttl);
    EXPECT_TRUE(
        store_tokens(ctx().key_dir, {pair.access_token, pair.refresh_token, "Bearer", 900}));
    return pair;
  }

  // Takes the gate from a task of its own and keeps it until the returned sender goes.
  runtime::OneShot<bool>::Sender hold_gate() {
    auto channel = runtime::OneShot<bool>::make();
    std::promise<void> locked;
    auto taken = locked.get_future();
    boost::asio::co_spawn(rt.executor(), hold(&gate, &locked, std::move(channel.second)),
                          boost::asio::detached);
    taken.wait();
    return std::move(channel.first);
  }

  // Forgets a remembered refresh failure.
  void forget_failure() { run(forget(&gate)); }

  Result<std::string, AuthError> token() { return run(ensure_valid_access_token(ctx())); }
  std::size_t refreshes() { return fake.token_requests("refresh_token").size(); }
};

}  // namespace arv::auth
