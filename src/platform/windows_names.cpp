/*
 * Applies the Windows naming rules to UTF-8 text on every platform. split_windows_path cuts a path
 * into prefix, root and component views without copying. windows_name_problem checks a single
 * component for forbidden characters, trailing dots or spaces and reserved device names. fold_case
 * upper-cases text code point by code point, using local UTF-8 decode and encode helpers and a
 * Unicode locale made once. All of it works on byte strings, and invalid UTF-8 is passed through
 * rather than refused.
 */
#include "platform/windows_names.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include "support/ascii.h"

namespace arv::platform {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_alpha(char c) {
  // Counts c as a letter when its lower and upper forms differ; digits and signs map to
  // themselves.
  return ascii_lower(c) != ascii_upper(c);
}

// Device names Windows resolves in every folder. Superscript digits one to three count as digits.
bool is_reserved_device_name(std::string_view base) {
  const std::string upper = ascii_uppercase(base);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (auto name : kPlain)
    if (upper == name) return true;
  // From here on only COM or LPT followed by one digit can match, which needs at least four bytes.
  if (upper.size() < 4) return false;
  std::string_view head(upper.data(), 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view digit(upper.data() + 3, upper.size() - 3);
  // One byte after the prefix must be an ASCII digit, so COM0 to COM9 match and COMX does not.
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Otherwise the rest must be exactly one of the three two-byte sequences the comment above
  // names.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Decodes one UTF-8 sequence at `pos`; answers the code point and its length, or none.
std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view s, size_t pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  // The lead byte fixes the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four. A stray continuation byte or any other lead gives 0 and so no result.
  size_t len = b0 < 0x80           ? 1
               : (b0 >> 5) == 0x6  ? 2
               : (b0 >> 4) == 0xE  ? 3
               : (b0 >> 3) == 0x1E ? 4
                                   : 0;
  if (len == 0 || pos + len > s.size()) return std::nullopt;
  if (len == 1) return std::pair{char32_t(b0), size_t(1)};
  // 0x7F >> len keeps the lead byte's payload bits: for the bytes C3 A9, len 2 keeps 0x03, and
  // then (0x03 << 6) | 0x29 gives U+00E9.
  char32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    // Each following byte must have the 10xxxxxx form; otherwise the sequence is rejected as a
    // whole.
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair{cp, len};
}

void encode_utf8(char32_t cp, std::string& out) {
  // Each branch writes the shortest form for the range of cp, the reverse of decode_utf8.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A locale with Unicode case tables, made once and never changed; none when the system lacks it
// (letters outside ASCII then keep their case).
locale_t unicode_ctype() {
  // A function-local static is initialised once, safely across threads; a failed newlocale leaves
  // it null, which fold_case checks.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

}  // namespace

std::vector<PathComponent> split_windows_path(std::string_view path) {
  std::vector<PathComponent> out;
  size_t pos = 0;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // UNC share, "\\.\" device or "\\?\" verbatim form: the prefix runs to the next separator
    // after its first name; what follows no longer matters, the path is refused.
    size_t end = 2;
    while (end < path.size() && !is_separator(path[end])) ++end;
    out.push_back({PathComponentKind::Prefix, path.substr(0, end)});
    pos = end;
  } else if (path.size() >= 2 && is_ascii_alpha(path[0]) && path[1] == ':') {
    out.push_back({PathComponentKind::Prefix, path.substr(0, 2)});
    pos = 2;
  }
  if (pos < path.size() && is_separator(path[pos])) {
    out.push_back({PathComponentKind::Root, path.substr(pos, 1)});
    ++pos;
  }
  // A leading . is kept only when nothing came before it, so ./a gives CurDir and Normal, while
  // C:\. gives Prefix and Root alone.
  bool first = out.empty();
  // The <= lets a trailing separator leave one last empty part, which is dropped, so a/ gives just
  // a, and an empty path gives no components. For C:\a\..\.\b the result is Prefix C:, Root \,
  // Normal a, ParentDir .., Normal b.
  while (pos <= path.size()) {
    size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      out.push_back({PathComponentKind::ParentDir, part});
    } else if (part == ".") {
      if (first) out.push_back({PathComponentKind::CurDir, part});
    } else if (!part.empty()) {
      out.push_back({PathComponentKind::Normal, part});
    }
    first = false;
    if (end == path.size()) break;
    pos = end + 1;
  }
  return out;
}

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (name.empty()) return "empty name";
  // Caught here before the trailing-dot rule below would report . and .. less plainly.
  if (name == "." || name == "..") return fmt::format("`{}` is not a file name", name);
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1F are refused; bytes of 0x80 and up, as in UTF-8, pass.
    if (u < 0x20) return fmt::format("control character 0x{:02X}", u);
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return fmt::format("character `{}` not allowed", c);
  }
  // For example, name. and name followed by a space are both refused here.
  if (name.back() == '.' || name.back() == ' ') return "trailing dot or space";
  // Windows matches device names on the part before the first dot, with trailing blanks ignored.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // con .txt gives the base con after the trim, so it is refused just as CON alone is.
  if (is_reserved_device_name(base)) return fmt::format("reserved device name `{}`", base);
  return std::nullopt;
}

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = unicode_ctype();
  for (size_t pos = 0; pos < text.size();) {
    auto decoded = decode_utf8(text, pos);
    // An invalid byte is copied as it is, and decoding resumes at the next byte.
    if (!decoded) {
      out += text[pos++];
      continue;
    }
    auto [cp, len] = *decoded;
    char32_t upper = cp;
    // ASCII is mapped without the locale, so it folds the same even when the Unicode locale is
    // missing.
    if (cp < 0x80)
      upper = static_cast<char32_t>(ascii_upper(static_cast<char>(cp)));
    else if (loc)
      upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    // The mapped code point is written out fresh, so the output can differ in byte length from the
    // input where the upper form encodes differently.
    encode_utf8(upper, out);
    pos += len;
  }
  return out;
}

}  // namespace arv::platform
