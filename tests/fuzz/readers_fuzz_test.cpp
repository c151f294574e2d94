// A short seeded fuzz run of the readers of outside input: a fixed number of inputs per reader,
// made by mutating valid examples, so every run tries the same inputs. Each reader must answer
// (a value or a failure, never a crash or an exception), and what it accepts must hold up:
// records write back and read again to the same text, accepted names are names, decoded texts
// are UTF-8. Inputs that once broke a reader stay in the example lists as regression cases.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/callback_server.h"
#include "auth/token_store.h"
#include "config/assets.h"
#include "config/page_delivery.h"
#include "download/records.h"
#include "platform/page_api.h"
#include "platform/windows_names.h"
#include "support/json.h"
#include "support/utf8.h"

namespace arv {
namespace {

constexpr int kInputsPerReader = 20000;

// Pieces that tend to break readers: structure, escapes, numbers at their limits, repeats,
// separators, percent-escapes and bytes that are not UTF-8.
const std::vector<std::string> kPieces = {"{",
                                          "}",
                                          "[",
                                          "]",
                                          "\"",
                                          ",",
                                          ":",
                                          "\\",
                                          "\\u0000",
                                          "\\ud800",
                                          "\\udc00\\ud800",
                                          "1e999",
                                          "-0",
                                          "9223372036854775808",
                                          "-9223372036854775809",
                                          "1.0",
                                          "null",
                                          "true",
                                          "\"id\":\"x\",",
                                          "\"batches\":[],",
                                          "\"filename\":\"a\",",
                                          "%",
                                          "%2",
                                          "%ff",
                                          "%2e%2e",
                                          "%00",
                                          "..",
                                          "/",
                                          "\\",
                                          "?",
                                          "#",
                                          "&",
                                          "=",
                                          "+",
                                          "\xff",
                                          "\xc3",
                                          "\xe2\x82",
                                          "\xf0\x9f\x98",
                                          "CON",
                                          "NUL.txt",
                                          "COM\xc2\xb9",
                                          " ",
                                          ".",
                                          "\r\n",
                                          "\x01",
                                          "code=",
                                          "state=",
                                          "GET ",
                                          " HTTP/1.1",
                                          std::string(1, '\0')};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::string mutate(std::string text) {
    const int steps = 1 + static_cast<int>(below(5));
    for (int s = 0; s < steps; ++s) {
      const std::size_t at = text.empty() ? 0 : below(text.size() + 1);
      switch (below(6)) {
        case 0:  // flip a byte
          if (!text.empty()) text[below(text.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:  // insert a piece
          text.insert(at, kPieces[below(kPieces.size())]);
          break;
        case 2:  // delete a span
          if (!text.empty()) text.erase(at, below(16));
          break;
        case 3:  // repeat a span
          if (!text.empty()) {
            const std::size_t from = below(text.size());
            text.insert(at, text.substr(from, below(32)));
          }
          break;
        case 4:  // cut the end
          text.resize(at);
          break;
        default:  // a random byte
          text.insert(at, 1, static_cast<char>(below(256)));
      }
    }
    return text;
  }

  // A value below `n` (n > 0).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

template <class Check>
void fuzz(const std::vector<std::string>& examples, std::uint64_t seed, Check check) {
  for (const auto& example : examples) check(example);
  Mutator mutator(seed);
  for (int i = 0; i < kInputsPerReader; ++i) {
    const std::string input = mutator.mutate(examples[mutator.below(examples.size())]);
    SCOPED_TRACE(testing::Message() << "input " << i << ": " << json::quote(input));
    check(input);
    if (testing::Test::HasFailure()) return;  // one reported input is enough
  }
}

// Text written back, read again and written again is the same text.
template <class Reader>
void round_trips(const std::string& body, Reader reader) {
  auto first = reader(body);
  if (!first) return;
  const std::string written = download::to_json(*first).dump();
  auto again = reader(written);
  ASSERT_TRUE(again) << again.error() << " for " << written;
  EXPECT_EQ(download::to_json(*again).dump(), written);
}

TEST(Fuzz, BatchRecordsAndTheStrictReader) {
  const std::vector<std::string> lists = {
      R"({"batches":[{"id":"B","status":"READY_FOR_DOWNLOAD","createdAt":"c","packagedAt":null,)"
      R"("orderCount":1,"itemCount":2,"hasManifest":true,"jobId":"J","extra":{"x":[1,2]}}],)"
      R"("nextCursor":"n","hasMore":true,"jobs":[{"id":"J","name":"École"}]})",
      R"({"batches":[],"total":1,"total":2})",
      R"({"batch":{"status":"READY_FOR_DOWNLOAD","orderCount":3,"n":{"b":1.5,"a":-0}},)"
      R"("downloadUrls":{"a.jpg":"https://s/a?sig=1"},"urlExpiresAt":"t","checksums":{"a.jpg":"ab"},)"
      R"("files":[{"filename":"a.jpg","url":"u","lineType":"PRINT","quantity":1,)"
      R"("suggestedClientPath":"o/a.jpg","componentPhotoCount":null}]})",
      R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":900})",
  };
  fuzz(lists, 1, [](const std::string& body) {
    for (auto mode : {json::RepeatedKeys::refuse, json::RepeatedKeys::mark}) {
      auto doc = json::parse_strict(body, mode);
      if (doc && mode == json::RepeatedKeys::refuse) {
        // What the strict reader accepts, a plain reader reads the same way.
        EXPECT_EQ(nlohmann::json::parse(doc->dump()), *doc);
      }
    }
    round_trips(body, download::read_batch_list);
    round_trips(body, download::read_batch_detail);
    (void)auth::read_token_pair(body);
    (void)platform::read_page_call(body);
  });
}

TEST(Fuzz, WindowsNameRules) {
  const std::vector<std::string> paths = {"orders/1/IMG_1.jpg",
                                          "C:\\Windows\\a.txt",
                                          "\\\\server\\share\\x",
                                          "..\\..\\x",
                                          "./a/./b/",
                                          "CON.txt",
                                          "a. ",
                                          "Été/COM¹/x",
                                          "\xc3\x28/y"};
  fuzz(paths, 2, [](const std::string& path) {
    for (const auto& component : platform::split_windows_path(path)) {
      ASSERT_FALSE(component.text.empty());
      if (component.kind != platform::PathComponentKind::Normal) continue;
      if (platform::windows_name_problem(component.text)) continue;
      // An accepted name is one name, never a way out of its folder.
      EXPECT_EQ(component.text.find_first_of("/\\:*?\"<>|"), std::string_view::npos);
      EXPECT_NE(component.text, "..");
      EXPECT_NE(component.text.back(), '.');
      EXPECT_NE(component.text.back(), ' ');
    }
    const std::string folded = platform::fold_case(path);
    if (utf8::is_valid(path)) EXPECT_TRUE(utf8::is_valid(folded));
  });
}

TEST(Fuzz, PagePathDecoder) {
  const std::vector<std::string> paths = {"/",          "/index.html", "/assets/%69ndex.js",
                                          "/a%2F..%2F", "/%E2%82%AC",  "/../../etc/passwd",
                                          "//x",        "/a?b"};
  const auto& table = config::embedded_assets();
  fuzz(paths, 3, [&table](const std::string& path) {
    auto served = config::serve_asset(table, path, std::string_view("default-src 'self'"));
    // Whatever was asked, the answer is an entry of the table (or the page's fallback).
    if (served) EXPECT_TRUE(table.find(served->key) != nullptr) << served->key;
  });
}

TEST(Fuzz, LoopbackCallbackRequestReader) {
  const std::vector<std::string> lines = {
      "GET /callback?code=abc&state=xyz HTTP/1.1", "GET /callback?code=a+b%20c&state=%E2%82%AC",
      "GET /favicon.ico HTTP/1.1", "GET /callback?code=1&code=2&state=s?x=y HTTP/1.1",
      "GET /?state=&code= HTTP/1.0"};
  fuzz(lines, 4, [](const std::string& line) {
    auto pair = auth::parse_callback_request_line(line);
    const bool is_callback = auth::is_callback_request_line(line);
    if (pair) {
      // A UTF-8 line that carries a code and a state is the callback, whatever its path.
      if (utf8::is_valid(line)) EXPECT_TRUE(is_callback);
      EXPECT_TRUE(utf8::is_valid(pair->code));
      EXPECT_TRUE(utf8::is_valid(pair->state));
    }
    for (const auto& [key, value] : auth::parse_form_query(line)) {
      EXPECT_TRUE(utf8::is_valid(key));
      EXPECT_TRUE(utf8::is_valid(value));
    }
  });
}

}  // namespace
}  // namespace arv
