// Presigned addresses carry their credentials in the query string, so an address is shown
// (error texts, log records, events, database columns) only without it. Pure functions, any
// thread, no failures.
#pragma once

#include <string>
#include <string_view>

namespace arv::net {

// `address` without its query and fragment: everything from the first "?" or "#" is dropped.
std::string redact_query(std::string_view address);

// `message` with every occurrence of the query of `address` removed, for texts
// that may quote the address they were about, such as the HTTP client's failure messages.
std::string redact_query_in(std::string message, std::string_view address);

}  // namespace arv::net
