// Windows path rules for names that come from outside (the service, the user's folders). Files
// land on a Windows file system, so these rules apply on every platform: the same name must be
// refused or accepted the same way wherever the program runs. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arv::platform {

enum class PathComponentKind {
  Prefix,     // a drive ("C:") or a leading pair of separators (UNC share, device, verbatim)
  Root,       // a leading separator
  CurDir,     // a leading "."
  ParentDir,  // ".."
  Normal,
};

struct PathComponent {
  PathComponentKind kind;
  std::string_view text;
};

// Splits `path` by the Windows rules: "/" and "\" both separate; empty components and "." other
// than a leading one are dropped. The views point into `path`.
std::vector<PathComponent> split_windows_path(std::string_view path);

// Why `name` (one path component) cannot be a file or folder name on Windows, or none when it can:
// control characters, the characters < > : " / \ | ? *, a trailing dot or space, "." and "..",
// and the reserved device names (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$ and the
// superscript-digit forms), alone or followed by an extension, in any letter case.
std::optional<std::string> windows_name_problem(std::string_view name);

// `text` (UTF-8) with every letter upper-cased by Unicode's simple mapping: the key under which a
// case-insensitive file system (Windows) sees a name. Invalid UTF-8 bytes pass unchanged.
std::string fold_case(std::string_view text);

}  // namespace arv::platform
