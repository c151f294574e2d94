/*
 * Drives the page's DevTools WebSocket over a plain loopback socket. connect finds the page's
 * debugger address in the HTTP target list, opens a TCP connection, sends the upgrade request and
 * reads the reply head one byte at a time. send_text writes one masked text frame, and
 * receive_text reads frames until a final text or continuation frame, joining the payloads.
 * evaluate tags each request with the next next_id_ and drops every reply that carries another id.
 */
#include "cdp_client.h"

#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace arv::test {
namespace {

using nlohmann::json;

// send may write fewer bytes than asked, hence the loop; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE.
Status write_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return fail("socket write failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok();
}

// A recv of 0 means the peer closed, so a short read never reports success.
Status read_all(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return fail("socket closed");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return ok();
}

}  // namespace

Result<CdpPage> CdpPage::connect(int port, const std::string& url_prefix) {
  httplib::Client http("127.0.0.1", port);
  auto list = http.Get("/json/list");
  if (!list || list->status != 200) return fail("no DevTools list");
  json targets = json::parse(list->body, nullptr, false);
  std::string ws;
  // Each matching page overwrites ws, so the last match in the list is the one used.
  if (targets.is_array())
    for (const auto& t : targets)
      if (t.value("type", "") == "page" && t.value("url", "").starts_with(url_prefix))
        ws = t.value("webSocketDebuggerUrl", "");
  if (ws.empty()) return fail("no page at " + url_prefix);
  const std::string path = ws.substr(ws.find('/', std::strlen("ws://")));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return fail("cannot connect to DevTools");
  }
  // The page owns fd from here, so its destructor closes the socket on every failure return below.
  CdpPage page(fd);
  const std::string handshake = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
  if (auto w = write_all(fd, handshake.data(), handshake.size()); !w) return fail(w.error());
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    if (auto r = read_all(fd, &c, 1); !r) return fail(r.error());
    head += c;
  }
  // Only the 101 status is checked; the accept header is not compared.
  if (head.find(" 101 ") == std::string::npos) return fail("WebSocket refused: " + head);
  return page;
}

// Setting the source's fd to -1 leaves a single owner to close it.
CdpPage::CdpPage(CdpPage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), next_id_(other.next_id_) {}

CdpPage::~CdpPage() {
  if (fd_ >= 0) ::close(fd_);
}

Status CdpPage::send_text(const std::string& text) {
  std::string frame;
  frame += static_cast<char>(0x81);  // final text frame
  const size_t n = text.size();
  // Lengths below 126 fit the 7-bit field; up to 65535 use 126 plus two big-endian bytes, e.g. 300
  // gives 0xFE 0x01 0x2C; larger use 127 plus eight bytes. The 0x80 bit marks the payload as
  // masked.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((uint64_t{n} >> (8 * i)) & 0xff);
  }
  std::random_device rd;
  unsigned char mask[4];
  for (auto& m : mask) m = static_cast<unsigned char>(rd());
  frame.append(reinterpret_cast<char*>(mask), 4);
  // Byte i is XORed with mask[i % 4].
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return write_all(fd_, frame.data(), frame.size());
}

Result<std::string> CdpPage::receive_text() {
  std::string message;
  for (;;) {
    unsigned char h[2];
    if (auto r = read_all(fd_, h, 2); !r) return fail(r.error());
    // The mask bit is cleared off, so server frames are read as unmasked.
    uint64_t n = h[1] & 0x7f;
    if (n == 126 || n == 127) {
      unsigned char ext[8];
      const size_t len = n == 126 ? 2 : 8;
      if (auto r = read_all(fd_, ext, len); !r) return fail(r.error());
      n = 0;
      for (size_t i = 0; i < len; ++i) n = (n << 8) | ext[i];
    }
    std::string payload(n, '\0');
    if (auto r = read_all(fd_, payload.data(), n); !r) return fail(r.error());
    // Ping and pong payloads are read and dropped, so the stream stays aligned; no pong is sent.
    const int opcode = h[0] & 0x0f;
    if (opcode == 0x8) return fail("WebSocket closed");
    if (opcode == 0x1 || opcode == 0x0) message += payload;
    if ((h[0] & 0x80) && (opcode == 0x1 || opcode == 0x0)) return message;
  }
}

Result<json> CdpPage::evaluate(const std::string& expression) {
  const int id = ++next_id_;
  json request = {
      {"id", id},
      {"method", "Runtime.evaluate"},
      {"params", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}};
  if (auto s = send_text(request.dump()); !s) return fail(s.error());
  for (;;) {
    auto text = receive_text();
    if (!text) return fail(text.error());
    json reply = json::parse(*text, nullptr, false);
    // Events carry no id, and the default 0 never matches because ids start at 1.
    if (!reply.is_object() || reply.value("id", 0) != id) continue;  // events, other answers
    if (reply.contains("error")) return fail(reply["error"].dump());
    const json& result = reply["result"];
    if (result.contains("exceptionDetails")) return fail(result["exceptionDetails"].dump());
    // With no value in the result, for example an undefined result, null is answered.
    return result["result"].value("value", json());
  }
}

}  // namespace arv::test
