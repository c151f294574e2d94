// Decoding of command arguments by their camelCase key. Every failure is the whole text the page
// gets: "invalid args `{key}` for command `{command}`: {message}", where the message is
// "command {command} missing required key {key}" for a missing required key and the JSON
// reader's text ("invalid type: {found}, expected {wanted}") for a value of the wrong type.
// Pure functions of their arguments: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "support/json.h"
#include "support/result.h"

namespace arv::commands {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Reads the required argument `key` with `reader` (Result<T>(const json&)).
template <class Reader>
auto arg_with(const nlohmann::json& args, std::string_view command, std::string_view key,
              Reader reader) -> std::invoke_result_t<Reader, const nlohmann::json&> {
  const nlohmann::json* value = json::find(args, key);
  if (value == nullptr)
    return fail(invalid_args(command, key,
                             fmt::format("command {} missing required key {}", command, key)));
  auto decoded = reader(*value);
  if (!decoded) return fail(invalid_args(command, key, decoded.error()));
  return decoded;
}

// The same for an optional record argument: absent or null give none.
template <class Reader>
auto optional_arg_with(const nlohmann::json& args, std::string_view command, std::string_view key,
                       Reader reader)
    -> Result<
        std::optional<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type>> {
  using Value = typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type;
  const nlohmann::json* value = json::find(args, key);
  if (value == nullptr || value->is_null()) return std::optional<Value>();
  auto decoded = reader(*value);
  if (!decoded) return fail(invalid_args(command, key, decoded.error()));
  return std::optional<Value>(std::move(*decoded));
}

// The longest job id or job name a command takes, in bytes. Far above any real one; a longer text
// would be copied into every row, every progress event and every request of a run.
inline constexpr std::size_t kMaxJobTextBytes = 1024;

// Reads the required text argument `key` of at most `max_bytes` bytes. A longer one fails with
// "invalid length {n}, expected a string of at most {max_bytes} bytes".
Result<std::string> bounded_text_arg(const nlohmann::json& args, std::string_view command,
                                     std::string_view key, std::size_t max_bytes);

// T is one of the types of json::read: text, bool, integers, lists; std::optional<T> for an
// optional argument (absent or null give none).
template <class T>
Result<T> arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  if constexpr (detail::is_optional<T>::value) {
    if (json::find(args, key) == nullptr) return T{};
  }
  return arg_with(args, command, key, [](const nlohmann::json& v) { return json::read<T>(v); });
}

}  // namespace arv::commands
