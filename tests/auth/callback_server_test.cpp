#include "auth/callback_server.h"

#include <gtest/gtest.h>

namespace arv::auth {
namespace {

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
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 4);
  EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");

  const std::string response = callback_response();
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(response, head + page);
  // Two accented letters: the byte count is two more than the character count.
  std::size_t chars = 0;
  for (unsigned char c : page) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(page.size(), chars + 2);
}

}  // namespace
}  // namespace arv::auth
