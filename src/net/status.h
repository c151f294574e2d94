// Status lines as the page and the logs show them: "404 Not Found".
#pragma once

#include <string>
#include <string_view>

namespace arv::net {

// The standard reason phrase of `status`, or "<unknown status code>" when it has none.
std::string_view reason_phrase(int status);

// "{status} {reason phrase}", e.g. "503 Service Unavailable".
std::string status_text(int status);

}  // namespace arv::net
