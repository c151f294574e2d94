// Result of a fallible operation: a value or an error. Used across module boundaries in place of
// exceptions. `Result<T>` carries an error text; `Result<T, E>` a typed error.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace arv {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

// Empty success for operations that return nothing.
using Status = Result<void>;

template <class E>
[[nodiscard]] auto fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// fail("text") gives an unexpected std::string, not a char array.
[[nodiscard]] inline std::unexpected<std::string> fail(const char* text) {
  return std::unexpected<std::string>(std::string(text));
}

template <class... Args>
[[nodiscard]] std::unexpected<std::string> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

inline Status ok() { return {}; }

}  // namespace arv
