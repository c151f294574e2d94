#include "auth/callback_server.h"

#include <fmt/format.h>

#include "support/utf8.h"

namespace arv::auth {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space and %XX as its byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return utf8::lossy(bytes);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::map<std::string, std::string> parse_form_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

std::optional<CallbackPair> parse_callback_request_line(std::string_view line) {
  // The second word is the request target.
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size() && is_space(line[i])) ++i;
  };
  auto skip_word = [&] {
    while (i < line.size() && !is_space(line[i])) ++i;
  };
  skip_space();
  skip_word();
  skip_space();
  const std::size_t start = i;
  skip_word();
  std::string_view target = line.substr(start, i - start);
  if (target.empty()) return std::nullopt;

  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('?'));

  auto params = parse_form_query(query);
  auto code = params.find("code");
  auto state = params.find("state");
  if (code == params.end() || state == params.end()) return std::nullopt;
  return CallbackPair{std::move(code->second), std::move(state->second)};
}

const std::string& callback_page() {
  static const std::string page =
      "<!DOCTYPE html><html><body "
      "style=\"font-family:sans-serif;text-align:center;padding:60px\">\n"
      "                <h2>Connexion r\xC3\xA9ussie!</h2>\n"
      "                <p>Vous pouvez fermer cet onglet et retourner \xC3\xA0 l'application "
      "Arvelune Desktop.</p>\n"
      "                <script>setTimeout(()=>window.close(),3000)</script>\n"
      "                </body></html>";
  return page;
}

std::string callback_response() {
  const std::string& page = callback_page();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      page.size(), page);
}

}  // namespace arv::auth
