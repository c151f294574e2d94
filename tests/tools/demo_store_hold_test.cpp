// The demo service's store hold (hold-store, release-store), served in-process and driven over
// raw connections, so a test knows how far the store has read a body when it releases the hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "demo_uploads.h"
#include "fixtures/fake_service.h"
#include "fixtures/sockets.h"
#include "fixtures/temp_dir.h"

namespace arv::test {
namespace {

constexpr std::size_t kMark = 64 * 1024;
constexpr std::size_t kBody = 512 * 1024;
constexpr std::string_view kStorePath = "/store/held";
// Bound of every wait below: a guard against a hang, not a timing check.
constexpr auto kLimit = std::chrono::seconds(30);

class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  int local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The status line of the service's answer to an empty POST of `target`.
std::string post(int port, const std::string& target) {
  Connection c(port);
  if (!c.connected() ||
      !c.send_all("POST " + target +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"))
    return "(no connection)";
  timeval guard{std::chrono::seconds(kLimit).count(), 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(c.fd(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  return answer.substr(0, answer.find("\r\n"));
}

// Waits until the service has read everything sent on `c`: none of it waits in the client's send
// queue nor in the service's receive queue.
bool wait_until_read(const Connection& c, int service_port) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int unsent = 0;
    bool read = ::ioctl(c.fd(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
    // Not accepted yet: the service has read nothing.
    const auto accepted = connected_sockets(service_port, c.local_port());
    read = read && !accepted.empty();
    for (int fd : accepted) {
      int unread = 0;
      read = read && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
    }
    if (read) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

enum class End { Closed, Answered, StillHeld };

void PrintTo(End end, std::ostream* os) {
  constexpr const char* kNames[] = {"closed", "answered", "still held"};
  *os << kNames[static_cast<int>(end)];
}

// Sends the rest of the body, as the client goes on sending, until the service closes the
// connection, answers, or the guard ends the wait.
End send_rest(Connection& c, std::size_t rest) {
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  const std::string piece(16 * 1024, 'r');
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), static_cast<short>(POLLIN | (rest > 0 ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char byte = 0;
      return ::recv(c.fd(), &byte, 1, 0) > 0 ? End::Answered : End::Closed;
    }
    const ssize_t n = ::send(c.fd(), piece.data(), std::min(rest, piece.size()), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return End::Closed;
    if (n > 0) rest -= static_cast<std::size_t>(n);
  }
  return End::StillHeld;
}

// A release ends every body the hold caught, wherever it stands: one the store holds at its mark,
// and one the store is still reading, short of its mark, which must not be held when it gets
// there. Either way the client sees its connection close instead of waiting for its stall limit.
TEST(DemoStoreHold, ReleaseEndsEveryBodyHeldSinceHoldStore) {
  struct Case {
    std::string name;
    std::size_t sent_before_release;
  };
  const Case cases[] = {
      {"at its mark", kMark},
      {"short of its mark", 16 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeService service;
    auto controls = demo::install_demo_uploads(service, dir.path());
    ASSERT_EQ(post(service.port(), "/__demo/upload/hold-store?afterBytes=" + std::to_string(kMark)),
              "HTTP/1.1 200 OK");

    Connection upload(service.port());
    ASSERT_TRUE(upload.connected());
    ASSERT_TRUE(upload.send_all(std::string("PUT ") + std::string(kStorePath) +
                                "?expires=1&signature=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: image/jpeg\r\nContent-Length: " +
                                std::to_string(kBody) + "\r\n\r\n"));
    // The head read first: the body bytes after it are read only once the hold has caught it.
    ASSERT_TRUE(wait_until_read(upload, service.port()));
    ASSERT_TRUE(upload.send_all(std::string(c.sent_before_release, 'b')));
    if (c.sent_before_release >= kMark) {
      const auto deadline = std::chrono::steady_clock::now() + kLimit;
      while (service.requests_to(kStorePath).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(service.requests_to(kStorePath).size(), 1u) << "held at its mark";
    } else {
      ASSERT_TRUE(wait_until_read(upload, service.port()));
      ASSERT_TRUE(service.requests_to(kStorePath).empty()) << "reached its mark already";
    }

    ASSERT_EQ(post(service.port(), "/__demo/upload/release-store"), "HTTP/1.1 200 OK");
    EXPECT_EQ(send_rest(upload, kBody - c.sent_before_release), End::Closed);
  }
}

}  // namespace
}  // namespace arv::test
