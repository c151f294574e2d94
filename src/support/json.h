// JSON reading with exact rules: a strict parser that refuses duplicate keys, and typed readers
// whose failure texts follow one wording ("invalid type: string \"100\", expected i64"), so the
// page and the service see the same messages whatever record or argument failed to decode.
// Records are written with nlohmann::ordered_json, keys in their documented order.
// Pure functions, any thread; failures are texts, never exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace arv::json {

using nlohmann::json;
using nlohmann::ordered_json;

// What the parser does with a key that an object holds twice (compared after unescaping).
enum class RepeatedKeys {
  refuse,  // the whole text fails: "duplicate field `a`"
  // The member is kept as a marker that the field readers below refuse with the same text, so a
  // repeated key fails a record only when the record reads it (replies whose unknown members are
  // skipped whatever they hold). Any other use of the document must not meet a marker.
  mark,
};

// Parses one JSON text. Refuses trailing content, numbers too large for a double, nesting deeper
// than 128 levels and, unless told to mark them, repeated keys at any depth.
Result<json> parse_strict(std::string_view text, RepeatedKeys repeated = RepeatedKeys::refuse);

// Whether `value` is the marker that RepeatedKeys::mark leaves in place of a repeated member.
bool is_repeated_marker(const json& value);

// For a value that is kept whole rather than read field by field (an untyped member passed on,
// a map whose keys are data): fails with "duplicate field `{key}`" when a marked repeated key
// sits anywhere inside it, since which of the repeated values was meant cannot be known.
Status refuse_marked(const json& value);

// The value as failure texts name it: "floating point `2.5`", "string \"100\"", "integer `5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe(const json& value);

// `s` in double quotes with backslash escapes, as a debug rendering shows a text (also in log
// records): "say \"hi\"\n".
std::string quote(const std::string& s);

// "invalid type: {found}, expected {expected}".
std::string invalid_type(const json& found, std::string_view expected);

// "invalid value: {found}, expected {expected}", for a value of the right type out of range.
std::string invalid_value(const json& found, std::string_view expected);

// "missing field `{key}`".
std::string missing_field(std::string_view key);

// "duplicate field `{key}`".
std::string duplicate_field(std::string_view key);

// Exact readers. An integer must be a JSON integer within range: 1.0, 1e3, "5" and
// out-of-range numbers are refused.
Result<std::int64_t> as_i64(const json& value);
Result<std::int32_t> as_i32(const json& value);
Result<std::uint32_t> as_u32(const json& value);
Result<std::uint64_t> as_u64(const json& value);
Result<std::string> as_string(const json& value);
Result<bool> as_bool(const json& value);

// Reader of one value by type: std::int64_t, std::int32_t, std::uint32_t, std::uint64_t,
// std::string, bool, std::optional<T> (null gives none) and std::vector<T> (a JSON array).
template <class T>
Result<T> read(const json& value);

// Succeeds when `value` is an object; else "invalid type: ..., expected {expected}", for
// example expected "struct AppSettings".
Status expect_object(const json& value, std::string_view expected);

// The member `key` of an object, or nullptr when absent (or when `object` is no object).
const json* find(const json& object, std::string_view key);

// A required field of an object: absent gives "missing field `key`", a value of the wrong type
// the reader's text. With std::optional<T> as T, null gives none but absence is still refused.
// Every field reader refuses a marked repeated key (see RepeatedKeys::mark).
template <class T>
Result<T> field(const json& object, std::string_view key);

// An optional field: absent or null gives none, any other value must read as T.
template <class T>
Result<std::optional<T>> optional_field(const json& object, std::string_view key);

// A field that may be absent and then takes `fallback`; null is a wrong type, not an absence.
template <class T>
Result<T> defaulted_field(const json& object, std::string_view key, T fallback);

// The same with a reader of one's own (for nested records): Reader is callable as
// Result<T>(const json&).
template <class Reader>
auto field_with(const json& object, std::string_view key, Reader reader)
    -> std::invoke_result_t<Reader, const json&>;

template <class Reader>
auto optional_field_with(const json& object, std::string_view key, Reader reader)
    -> Result<std::optional<typename std::invoke_result_t<Reader, const json&>::value_type>>;

// A JSON array read element by element with a reader of one's own; anything else is refused.
template <class Reader>
auto list_with(const json& value, Reader reader)
    -> Result<std::vector<typename std::invoke_result_t<Reader, const json&>::value_type>>;

// Inside a function that answers a Result: evaluates `expr` (a Result) and answers its error,
// or moves its value into `target`. Keeps field-by-field readers one line a field.
#define ARV_READ(target, expr)                                 \
  do {                                                         \
    auto arv_read_ = (expr);                                   \
    if (!arv_read_) return fail(std::move(arv_read_.error())); \
    target = std::move(*arv_read_);                            \
  } while (false)

// Writing an optional value of a record: the value, or null when absent (the key stays).
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// ---- implementation ----

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
Result<T> read(const json& value) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return as_i64(value);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return as_i32(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return as_u32(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return as_u64(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return as_string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return as_bool(value);
  } else if constexpr (detail::is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = read<typename T::value_type>(value);
    if (!inner) return fail(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>::value) {
    return list_with(value,
                     [](const json& element) { return read<typename T::value_type>(element); });
  } else {
    static_assert(!sizeof(T), "no JSON reader for this type");
  }
}

template <class Reader>
auto field_with(const json& object, std::string_view key, Reader reader)
    -> std::invoke_result_t<Reader, const json&> {
  const json* member = find(object, key);
  if (member == nullptr) return fail(missing_field(key));
  if (is_repeated_marker(*member)) return fail(duplicate_field(key));
  return reader(*member);
}

template <class Reader>
auto optional_field_with(const json& object, std::string_view key, Reader reader)
    -> Result<std::optional<typename std::invoke_result_t<Reader, const json&>::value_type>> {
  using Value = typename std::invoke_result_t<Reader, const json&>::value_type;
  const json* member = find(object, key);
  if (member != nullptr && is_repeated_marker(*member)) return fail(duplicate_field(key));
  if (member == nullptr || member->is_null()) return std::optional<Value>{};
  auto value = reader(*member);
  if (!value) return fail(std::move(value.error()));
  return std::optional<Value>{std::move(*value)};
}

template <class Reader>
auto list_with(const json& value, Reader reader)
    -> Result<std::vector<typename std::invoke_result_t<Reader, const json&>::value_type>> {
  using Value = typename std::invoke_result_t<Reader, const json&>::value_type;
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<Value> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto item = reader(element);
    if (!item) return fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
Result<T> field(const json& object, std::string_view key) {
  return field_with(object, key, [](const json& v) { return read<T>(v); });
}

template <class T>
Result<std::optional<T>> optional_field(const json& object, std::string_view key) {
  return optional_field_with(object, key, [](const json& v) { return read<T>(v); });
}

template <class T>
Result<T> defaulted_field(const json& object, std::string_view key, T fallback) {
  const json* member = find(object, key);
  if (member == nullptr) return fallback;
  if (is_repeated_marker(*member)) return fail(duplicate_field(key));
  return read<T>(*member);
}

}  // namespace arv::json
