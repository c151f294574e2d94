#include "support/json.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "support/utf8.h"

namespace arv::json {
namespace {

// A JSON text never yields a byte array, so one with this subtype cannot be mistaken for data.
constexpr std::uint64_t kRepeatedSubtype = 0x5245;

// Builds the document through nlohmann's SAX events so that a repeated key can be refused when it
// is seen: the DOM parser would silently keep the last value.
class StrictBuilder {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  StrictBuilder(json& root, RepeatedKeys repeated) : root_(root), repeated_(repeated) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    json* object = place(json::object());
    stack_.push_back(object);
    return true;
  }
  bool key(json::string_t& k) {
    json* object = stack_.back();
    // Keys arrive unescaped, so "a" and "\u0061" collide here as they should.
    if (object->contains(k)) {
      if (repeated_ == RepeatedKeys::refuse) {
        error_ = duplicate_field(k);
        return false;
      }
      (*object)[k] = json::binary(std::vector<std::uint8_t>{}, kRepeatedSubtype);
      // The repeated value is still parsed (it may be malformed), somewhere that outlives its
      // nested containers while they are built.
      pending_ = &discarded_.emplace_back();
      return true;
    }
    pending_ = &(*object)[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    json* array = place(json::array());
    stack_.push_back(array);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag: the rest is the readable part.
    if (auto tag_end = error_.find("] ");
        error_.starts_with("[json.exception.") && tag_end != std::string::npos) {
      error_.erase(0, tag_end + 2);
    }
    // The parser repeats the token it stopped in, which may be most of the input.
    constexpr std::string_view kLastRead = "last read: '";
    if (auto at = error_.find(kLastRead); at != std::string::npos) {
      const std::size_t from = at + kLastRead.size();
      std::string_view token(error_);
      token = token.substr(from);
      if (token.ends_with('\'')) token.remove_suffix(1);
      error_ = error_.substr(0, from) + utf8::echo(token) + "'";
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Nesting is bounded: copying, comparing and writing a document recurse once per level.
  bool enter() {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("recursion limit exceeded: more than {} nested levels", kMaxDepth);
      return false;
    }
    return true;
  }

  // Stores a finished scalar at the current position.
  bool put(json&& value) {
    place(std::move(value));
    return true;
  }

  // Puts a value where the parser is (root, after a key, or appended to an array) and answers
  // its address, which stays valid: containers only grow below the innermost open one.
  json* place(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json* parent = stack_.back();
    if (parent->is_object()) {
      *pending_ = std::move(value);
      return pending_;
    }
    parent->push_back(std::move(value));
    return &parent->back();
  }

  json& root_;
  RepeatedKeys repeated_;
  std::vector<json*> stack_;
  json* pending_ = nullptr;
  std::deque<json> discarded_;  // values of repeated keys; a deque never moves its elements
  std::string error_;
};

// Shortest round-trip digits of a finite double, written the way the reference formatter does:
// plain decimals for moderate magnitudes ("1000.0", "0.001"), else an exponent ("1e300",
// "1.5e-7").
std::string format_float(double v) {
  if (!std::isfinite(v)) return v > 0 ? "inf" : (v < 0 ? "-inf" : "NaN");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // e.g. "-1.2345e+03"
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = std::stoi(sci.substr(e_at + 1));
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  // The value is 0.digits × 10^kk.
  const int kk = exponent + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

namespace {

template <class Int>
Result<Int> as_integer(const json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return fail(invalid_value(value, expected));
    }
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {  // negative (non-negative ones are stored unsigned)
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (v < 0) return fail(invalid_value(value, expected));
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
        return fail(invalid_value(value, expected));
      }
    }
    return static_cast<Int>(v);
  }
  return fail(invalid_type(value, expected));
}

}  // namespace

Result<json> parse_strict(std::string_view text, RepeatedKeys repeated) {
  json root;
  StrictBuilder builder(root, repeated);
  bool ok = json::sax_parse(text, &builder);
  if (!ok) {
    if (builder.error().empty()) return fail("invalid JSON");
    return fail(builder.error());
  }
  return root;
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case json::value_t::string:
      return "string " + quote(utf8::echo(value.get_ref<const std::string&>()));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", utf8::echo(key));
}

bool is_repeated_marker(const json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kRepeatedSubtype;
}

Status refuse_marked(const json& value) {
  // Nesting is bounded by the parser, so the walk's own stack stays small.
  std::vector<const json*> todo{&value};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      for (const auto& [key, member] : v->items()) {
        if (is_repeated_marker(member)) return fail(duplicate_field(key));
        todo.push_back(&member);
      }
    } else if (v->is_array()) {
      for (const auto& element : *v) todo.push_back(&element);
    }
  }
  return ok();
}

Result<std::int64_t> as_i64(const json& value) {
  return as_integer<std::int64_t>(value, "i64");
}
Result<std::int32_t> as_i32(const json& value) {
  return as_integer<std::int32_t>(value, "i32");
}
Result<std::uint32_t> as_u32(const json& value) {
  return as_integer<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> as_u64(const json& value) {
  return as_integer<std::uint64_t>(value, "u64");
}

Result<std::string> as_string(const json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> as_bool(const json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Status expect_object(const json& value, std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  return ok();
}

const json* find(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace arv::json
