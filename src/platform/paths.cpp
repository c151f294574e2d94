#include "platform/paths.h"

#include <system_error>

namespace arv::platform {

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return fail(ec.message());
  return resolved;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    // A trailing separator of `base` shows up as one empty last component: it matches anything.
    if (b->empty() && std::next(b) == base.end()) return true;
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool is_absolute_path(std::string_view text) {
  return !text.empty() && std::filesystem::path(text).is_absolute();
}

}  // namespace arv::platform
