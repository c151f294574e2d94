#include "platform/handover.h"

#include <nlohmann/json.hpp>

#include "support/utf8.h"

namespace arv::platform {

// Serialises the arguments and the folder as one compact JSON object; dump() without indentation
// escapes line feeds in strings, so the appended one is the only line feed.
std::string handover_line(const std::vector<std::string>& args, const std::string& cwd) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : args) list.push_back(utf8::lossy(a));
  const nlohmann::json message = {{"args", std::move(list)}, {"cwd", utf8::lossy(cwd)}};
  return message.dump() + "\n";
}

}  // namespace arv::platform
