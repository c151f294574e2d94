/*
 * Tests the local sign-in callback listener in two layers. The first layer is the plain helpers:
 * they read a code and state from a request line, recognise a callback line and build the fixed
 * HTML reply. The second layer is a live listener reached over loopback TCP. ListenerRun binds a
 * CallbackListener on a runtime's executor and spawns serve_until_callback. It keeps the delivered
 * pair in shared storage and fulfils a promise when that coroutine ends. The tests connect as a
 * browser would, then check the bytes returned, the pair delivered and that the port is closed
 * afterwards.
 */
#include "auth/callback_server.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "runtime/runtime.h"

namespace arv::auth {
namespace {

// In these cases a pair comes back only when the query holds both code and state; an error query,
// a bare path or a truncated line give nothing.
TEST(CallbackRequestLine, ReadsCodeAndStateFromTheQueryOnly) {
  struct Case {
    std::string line;
    std::optional<CallbackPair> expected;
  };
  const Case cases[] = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1\r\n", CallbackPair{"abc", "xyz"}},
      // Method and path are not looked at.
      {"POST /elsewhere?state=s1&code=c1 HTTP/1.1", CallbackPair{"c1", "s1"}},
      // The query ends at a second "?".
      {"GET /callback?code=a&state=b?x=y HTTP/1.1", CallbackPair{"a", "b"}},
      // Decoding: "+" as a blank, %XX, a repeated key keeps the last value, a lone "%" stays.
      {"GET /callback?code=first&code=a+b%2Fc%3d&state=%7E50%25 HTTP/1.1",
       CallbackPair{"a b/c=", "~50%"}},
      {"GET /callback?code=%zz%4&state= HTTP/1.1", CallbackPair{"%zz%4", ""}},
      // Bytes that are not UTF-8 become U+FFFD.
      {"GET /callback?code=%FFx&state=s HTTP/1.1", CallbackPair{"\xEF\xBF\xBDx", "s"}},
      {"GET /callback?code=only HTTP/1.1", std::nullopt},
      {"GET /callback?state=only HTTP/1.1", std::nullopt},
      {"GET /callback?error=access_denied&error_description=no HTTP/1.1", std::nullopt},
      {"GET /callback HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
      {"   GET   /cb?code=x&&state=y   HTTP/1.1", CallbackPair{"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback_request_line(c.line), c.expected) << c.line;
}

TEST(CallbackResponse, IsOneCompleteHttpReplyWhoseLengthCountsBytes) {
  const std::string& page = callback_page();
  EXPECT_NE(page.find("<h2>Connexion r\xC3\xA9ussie!</h2>"), std::string::npos);
  EXPECT_NE(page.find("setTimeout(()=>window.close(),3000)"), std::string::npos);
  // The page spans five lines: four line feeds and none at the end, since it finishes exactly with
  // the closing tags.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 4);
  EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");

  const std::string response = callback_response();
  // Content-Length is built from page.size(), a byte count; the character count below shows why
  // the two must not be confused.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(response, head + page);
  // Two accented letters: the byte count is two more than the character count.
  std::size_t chars = 0;
  // A byte starts a character unless its top two bits are 10, the UTF-8 continuation pattern, so
  // each two-byte accented letter counts once.
  for (unsigned char c : page) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(page.size(), chars + 2);
}

}  // namespace
}  // namespace arv::auth

namespace arv::auth {
namespace {

namespace asio = boost::asio;

// Serves one callback on a runtime and reports what it delivered once it has ended.
class ListenerRun {
 public:
  explicit ListenerRun(runtime::Runtime& rt,
                       std::chrono::milliseconds read_timeout = kCallbackReadTimeout)
      : listener_(CallbackListener::bind(rt.executor()).value()) {
    // The lambda holds its own copy of the shared pointer, so the storage it writes stays alive
    // for as long as the callback exists.
    auto delivered = delivered_;
    asio::co_spawn(rt.executor(),
                   listener_.serve_until_callback(
                       [delivered](CallbackPair p) {
                         // serve_until_callback may deliver at most one pair; a second delivery
                         // fails the test here.
                         EXPECT_FALSE(delivered->has_value()) << "a second callback was delivered";
                         *delivered = std::move(p);
                       },
                       read_timeout),
                   [ended = ended_](std::exception_ptr) { ended->set_value(); });
  }
  bool ended() const {
    // A zero-second wait gives a non-blocking check of whether the serving coroutine has finished.
    return ended_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the coroutine to end, so listener_ is not destroyed while serve_until_callback still
  // uses it.
  ~ListenerRun() { ended_future_.wait(); }
  CallbackListener& listener() { return listener_; }
  std::optional<CallbackPair> result() {
    // Waiting first orders this read of *delivered_ after the handler's only write.
    ended_future_.wait();
    return *delivered_;
  }

 private:
  CallbackListener listener_;
  std::shared_ptr<std::optional<CallbackPair>> delivered_ =
      std::make_shared<std::optional<CallbackPair>>();
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended_future_ = ended_->get_future().share();
};

// Sends `request` on a fresh connection and answers everything read until the peer closed.
std::string exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the peer closes; the error code absorbs the end-of-file so a closed connection
  // just ends the read, and whatever arrived is returned.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// True when a loopback TCP connect to the port succeeds; the tests use it to prove the listener
// released its port.
bool can_connect(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

TEST(CallbackListener, ServesOneRequestOnLoopbackDeliveringThePairThenCloses) {
  runtime::Runtime rt;
  ListenerRun run(rt);
  const auto port = run.listener().port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(exchange(port, "GET /callback?code=c-1&state=s-1 HTTP/1.1\r\nHost: x\r\n\r\n"),
            callback_response());
  EXPECT_EQ(run.result(), (CallbackPair{"c-1", "s-1"}));
  // One callback ends the listener, so the port refuses new connections afterwards.
  EXPECT_FALSE(can_connect(port));
}

// A line counts as a callback when its path is /callback, whatever the query holds, or when
// another path carries both a code and a state. A raw non-UTF-8 byte stops the second form from
// counting but not the first.
TEST(CallbackRequestLine, TheCallbackIsItsPathOrACodeAndAState) {
  const std::pair<std::string, bool> cases[] = {
      {"GET /callback HTTP/1.1\r\n", true},
      {"GET /callback?error=access_denied HTTP/1.1\r\n", true},
      {"GET /callback?code=\xFF&state=s HTTP/1.1\r\n", true},
      {"POST /elsewhere?state=s1&code=c1 HTTP/1.1\r\n", true},
      {"GET /favicon.ico HTTP/1.1\r\n", false},
      {"GET / HTTP/1.1\r\n", false},
      {"GET /callbacks?code=only HTTP/1.1\r\n", false},
      {"GET /x?code=\xFF&state=s HTTP/1.1\r\n", false},
      {"\x16\x03\x01 binary\n", false},
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(is_callback_request_line(line), expected) << line;
}

TEST(CallbackListener, IdleConnectionsAndOtherPathsDoNotHoldTheSignIn) {
  runtime::Runtime rt;
  // The 50 ms read timeout bounds how long a connection that sends nothing can occupy the
  // listener.
  ListenerRun run(rt, std::chrono::milliseconds(50));
  const auto port = run.listener().port();
  // Speculative connections that never send a request stay open on the browser's side.
  asio::io_context io;
  asio::ip::tcp::socket idle1(io), idle2(io);
  idle1.connect({asio::ip::address_v4::loopback(), port});
  idle2.connect({asio::ip::address_v4::loopback(), port});
  // A request for another path gets the not-found reply and leaves the listener serving, as the
  // check that follows confirms.
  EXPECT_EQ(exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"), not_found_response());
  EXPECT_FALSE(run.ended());
  EXPECT_EQ(exchange(port, "GET /callback?code=c-2&state=s-2 HTTP/1.1\r\n\r\n"),
            callback_response());
  EXPECT_EQ(run.result(), (CallbackPair{"c-2", "s-2"}));
  // The idle ones were closed by the listener, not left to the browser.
  for (auto* socket : {&idle1, &idle2}) {
    std::string reply;
    boost::system::error_code ec;
    // An empty reply together with an error shows the listener closed this socket without writing
    // to it.
    asio::read(*socket, asio::dynamic_buffer(reply), ec);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(ec);
  }
  // Exactly one callback: the port is closed after it.
  EXPECT_FALSE(can_connect(port));
}

TEST(CallbackListener, AnyCallbackRequestGetsThePageAndEndsTheListener) {
  struct Case {
    std::string request;
    std::optional<CallbackPair> delivered;
  };
  const Case cases[] = {
      {"GET /callback?error=access_denied HTTP/1.1\r\n\r\n", std::nullopt},
      // A first line that is not UTF-8 counts as empty.
      {"GET /callback?code=\xFF&state=s HTTP/1.1\r\n", std::nullopt},
      // Without a line feed the line ends with the stream.
      {"GET /callback?code=c&state=s", CallbackPair{"c", "s"}},
  };
  for (const auto& c : cases) {
    runtime::Runtime rt;
    ListenerRun run(rt);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), run.listener().port()});
    asio::write(socket, asio::buffer(c.request));
    // Half-closing the write side lets the listener see the end of the stream, which is what ends
    // a line that has no line feed.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    // Every case gets the full page, even one whose line yields no pair; the run then ends with
    // nothing delivered.
    EXPECT_EQ(reply, callback_response()) << c.request;
    EXPECT_EQ(run.result(), c.delivered) << c.request;
  }
}

TEST(CallbackListener, CloseEndsAWaitingListenerAndFreesThePort) {
  runtime::Runtime rt;
  ListenerRun run(rt);
  const auto port = run.listener().port();
  // Closing while no connection exists ends serve_until_callback without a pair.
  run.listener().close();
  EXPECT_EQ(run.result(), std::nullopt);
  EXPECT_FALSE(can_connect(port));
}

TEST(CallbackListener, CloseDropsAConnectionThatNeverSendsALine) {
  runtime::Runtime rt;
  ListenerRun run(rt);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), run.listener().port()});
  // A partial line without a line feed, so the listener is still reading this connection when
  // close is called.
  asio::write(socket, asio::buffer(std::string("GET /callback?code=a")));
  run.listener().close();
  EXPECT_EQ(run.result(), std::nullopt);
  std::string reply;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  // The pending connection is dropped without any reply bytes.
  EXPECT_EQ(reply, "");
}

}  // namespace
}  // namespace arv::auth
