// Just enough of the DevTools protocol to evaluate script in the program's page: the page's
// WebSocket found through the remote-debugging port, and Runtime.evaluate on it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace arv::test {

class CdpPage {
 public:
  // Connects to the first page whose address starts with `url_prefix`.
  static Result<CdpPage> connect(int port, const std::string& url_prefix);

  CdpPage(CdpPage&& other) noexcept;
  CdpPage& operator=(CdpPage&&) = delete;
  ~CdpPage();

  // Evaluates `expression` (awaiting a promise) and answers its value as JSON.
  Result<nlohmann::json> evaluate(const std::string& expression);

 private:
  explicit CdpPage(int fd) : fd_(fd) {}
  Status send_text(const std::string& text);
  Result<std::string> receive_text();

  int fd_ = -1;
  int next_id_ = 0;
};

}  // namespace arv::test
