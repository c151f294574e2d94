/*
 * Answers path questions lexically or by asking the file system. create_folders_within walks a
 * relative path one level at a time, resolving each level with canonical and checking it with
 * path_within before building the next. partial_name and is_partial_name make and recognise the
 * same "{name}.partial-{uuid}" shape.
 */
#include "platform/paths.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/windows_names.h"
#include "support/random.h"

namespace arv::platform {
namespace {

constexpr std::string_view kPartialMarker = ".partial-";
// A UUID's usual text form: 8-4-4-4-12 hex digits with four hyphens.
constexpr std::size_t kUuidLength = 36;

}  // namespace

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return fail(ec.message());
  return resolved;
}

// Walks both component lists in step: a path shorter than base runs out and fails, so "/data" is
// not within "/data/photos", and "photos-old" fails against "photos".
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    // A trailing separator of `base` shows up as one empty last component: it matches anything.
    if (b->empty() && std::next(b) == base.end()) return true;
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

Result<std::filesystem::path, FolderRefusal> create_folders_within(
    const std::filesystem::path& base, const std::filesystem::path& path) {
  using Kind = FolderRefusal::Kind;
  const auto relative = path.lexically_normal().lexically_relative(base);
  // Empty means the paths cannot be related lexically; a path equal to base gives ".", which the
  // loop skips, answering base itself.
  if (relative.empty()) return fail(FolderRefusal{Kind::Outside, {}});
  std::filesystem::path current = base;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(FolderRefusal{Kind::Outside, {}});
    const auto next = current / part;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(next, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      // `current` is a real folder inside `base`: a new level made in it stays inside. A dangling
      // link at `next` makes mkdir fail (it never follows one) and is then refused below.
      if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(FolderRefusal{Kind::Create, std::generic_category().message(errno)});
      resolved = std::filesystem::canonical(next, ec);
    }
    if (ec) return fail(FolderRefusal{Kind::Resolve, ec.message()});
    if (!path_within(resolved, base)) return fail(FolderRefusal{Kind::Outside, {}});
    std::error_code dir_ec;
    if (!std::filesystem::is_directory(resolved, dir_ec))
      return fail(FolderRefusal{Kind::Resolve, std::generic_category().message(ENOTDIR)});
    // Later levels join the resolved form, so each check builds on real folders, not a link's
    // name.
    current = std::move(resolved);
  }
  return current;
}

bool is_absolute_path(std::string_view text) {
  return !text.empty() && std::filesystem::path(text).is_absolute();
}

std::optional<std::string> normal_absolute_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  std::string out = "/";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of('/', at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    at = end;
    if (name == ".") continue;
    if (name == "..") {
      // Back to the separator before the last name; at the root there is nothing to take back.
      const std::size_t slash = out.rfind('/');
      // "/a/b/.." takes back to "/a"; "/a/.." and "/.." find the slash at 0 and keep "/". So
      // "//a/./b/../c/" becomes "/a/c".
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(name);
  }
  return out;
}

std::optional<std::filesystem::path> folder_for_id(const std::filesystem::path& root,
                                                   std::string_view id) {
  std::filesystem::path folder = root;
  for (const auto& part : split_windows_path(id)) {
    // Only normal names are joined and current-folder parts skipped; any other kind refuses the
    // whole id.
    if (part.kind == PathComponentKind::Normal)
      folder /= std::string(part.text);
    else if (part.kind != PathComponentKind::CurDir)
      return std::nullopt;
  }
  return folder;
}

std::string partial_name(std::string_view file_name) {
  return fmt::format("{}{}{}", file_name.empty() ? "file" : file_name, kPartialMarker, uuid_v4());
}

std::filesystem::path partial_path(const std::filesystem::path& destination) {
  return destination.parent_path() / partial_name(destination.filename().string());
}

bool is_partial_name(std::string_view name) {
  // The name must exceed 45 characters, so something precedes the marker; "report.pdf.partial-"
  // plus a lowercase UUID qualifies, while an uppercase hex digit fails below.
  if (name.size() <= kPartialMarker.size() + kUuidLength) return false;
  const auto marker = name.size() - kUuidLength - kPartialMarker.size();
  if (name.substr(marker, kPartialMarker.size()) != kPartialMarker) return false;
  const auto uuid = name.substr(name.size() - kUuidLength);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace arv::platform
