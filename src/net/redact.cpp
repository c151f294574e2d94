#include "net/redact.h"

namespace arv::net {

std::string redact_query(std::string_view address) {
  return std::string(address.substr(0, address.find_first_of("?#")));
}

std::string redact_query_in(std::string message, std::string_view address) {
  // The query alone: a fragment never goes on the wire, so a client's message does not quote it.
  const auto start = address.find('?');
  if (start == std::string_view::npos) return message;
  const auto secret = address.substr(start, address.find('#', start) - start);
  for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at))
    message.erase(at, secret.size());
  return message;
}

}  // namespace arv::net
