#include "upload/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include "platform/paths.h"
#include "runtime/blocking.h"
#include "support/ascii.h"
#include "support/utf8.h"

namespace arv::upload {

namespace {

constexpr std::array<std::string_view, 6> kImageExtensions = {"jpg", "jpeg", "png",
                                                              "tif", "tiff", "webp"};
constexpr std::array<std::string_view, 7> kRawExtensions = {"cr2", "cr3", "nef", "arw",
                                                            "dng", "orf", "rw2"};
// Folder metadata that file managers leave behind.
constexpr std::array<std::string_view, 3> kIgnoredNames = {"desktop.ini", "thumbs.db", ".ds_store"};

bool folds_to_one_of(std::string_view value, std::span<const std::string_view> set) {
  return std::any_of(set.begin(), set.end(),
                     [&](std::string_view item) { return ascii_iequals(value, item); });
}

bool has_extension_in(std::string_view name, std::span<const std::string_view> set) {
  auto final = final_name(name);
  if (!final) return false;
  auto ext = name_extension(*final);
  // Every listed extension is ASCII, so one that is not valid UTF-8 cannot fold to it.
  return ext && folds_to_one_of(*ext, set);
}

bool is_hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.' && utf8::is_valid(name);
}

// The path as it goes into the result: UTF-8, invalid sequences replaced.
std::string path_text(std::string&& path) {
  if (utf8::is_valid(path)) return std::move(path);
  return utf8::lossy(path);
}

// The positions of `paths` in path order, each path once: of paths with equal components, the one
// reached first (the lower position) stays. Sorting positions moves no text.
std::vector<std::uint32_t> path_order(const std::vector<std::string>& paths) {
  std::vector<std::uint32_t> order(paths.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto c = compare_paths(paths[a], paths[b]);
    return c != 0 ? c < 0 : a < b;
  });
  auto last = std::unique(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return compare_paths(paths[a], paths[b]) == 0;
  });
  order.erase(last, order.end());
  return order;
}

// The walk: a stack of paths still to look at, and the candidate files and unreadable paths in
// the order they were reached.
class Walk final : public ListingSink {
 public:
  explicit Walk(ScanFileSystem& fs) : fs_(fs) {}

  void run(const std::vector<std::string>& given) {
    // Taken from the top: the path pushed last is looked at first.
    for (const auto& path : given) {
      auto normal = platform::normal_absolute_path(path);
      if (normal)
        stack_.push_back({std::move(*normal), EntryKind::Unknown});
      else
        refuse(path, kPathNotAbsolute);
    }
    while (!stack_.empty()) {
      Pending next = std::move(stack_.back());
      stack_.pop_back();
      visit(std::move(next));
    }
  }

  std::vector<std::string> candidates;
  std::vector<std::string> unreadable;
  // For each entry of `unreadable`: why it was refused, or none for a failed read.
  std::vector<const char*> reasons;

 private:
  struct Pending {
    std::string path;
    EntryKind kind;  // from the listing, Unknown for a given path
  };

  void visit(Pending item) {
    if (is_hidden_entry(item.path)) return;
    EntryKind kind = item.kind == EntryKind::Unknown ? fs_.entry_kind(item.path) : item.kind;
    switch (kind) {
      case EntryKind::Missing:
      case EntryKind::Link:
        return;
      case EntryKind::Unreadable:
        refuse(std::move(item.path), nullptr);
        return;
      case EntryKind::Folder:
        // Not entered: no path below it could be carried as UTF-8 either.
        if (!utf8::is_valid(item.path))
          refuse(std::move(item.path), kNameNotUtf8);
        else
          list(std::move(item.path));
        return;
      case EntryKind::Unknown:
      case EntryKind::Other:
        candidates.push_back(std::move(item.path));
        return;
    }
  }

  void refuse(std::string path, const char* reason) {
    unreadable.push_back(std::move(path));
    reasons.push_back(reason);
  }

  void list(std::string folder) {
    folder_ = &folder;
    entry_failed_ = false;
    const bool opened = fs_.list_folder(folder, *this, FolderLink::Refuse);
    folder_ = nullptr;
    // Once, however many of its entries failed.
    if (!opened || entry_failed_) refuse(std::move(folder), nullptr);
  }

  void entry(std::string_view name, EntryKind kind) override {
    // Hidden entries and links are dropped here already, so they cost no path. A file needs no
    // further look: it goes straight to the candidates.
    if (is_hidden_name(name) || kind == EntryKind::Link) return;
    std::string path = join_entry_path(*folder_, name);
    if (kind == EntryKind::Other)
      candidates.push_back(std::move(path));
    else
      stack_.push_back({std::move(path), kind});
  }

  void entry_failed() override { entry_failed_ = true; }

  ScanFileSystem& fs_;
  std::vector<Pending> stack_;
  const std::string* folder_ = nullptr;
  bool entry_failed_ = false;
};

// ---- The system's file system ----

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

EntryKind kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::Folder;
    case DT_LNK:
      return EntryKind::Link;
    case DT_UNKNOWN:
      return EntryKind::Unknown;
    default:
      return EntryKind::Other;
  }
}

// A text with a NUL byte would name a shorter path to the system: it names nothing here.
bool usable(const std::string& path) {
  return path.find('\0') == std::string::npos;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

class SystemScanFs final : public ScanFileSystem {
 public:
  EntryKind entry_kind(const std::string& path) override {
    if (!usable(path)) return EntryKind::Unreadable;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Unreadable;
    return kind_of_mode(st.st_mode);
  }

  bool list_folder(const std::string& path, ListingSink& sink, FolderLink link) override {
    if (!usable(path)) return false;
    // O_NOFOLLOW: a folder swapped for a link since it was read is not followed.
    const int no_follow = link == FolderLink::Refuse ? O_NOFOLLOW : 0;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | no_follow | O_CLOEXEC);
    if (fd < 0) return false;
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
      close(fd);
      return false;
    }
    while (true) {
      errno = 0;
      const dirent* e = readdir(dir.get());
      if (e == nullptr) {
        // The system cannot go on after a failed read: the rest of the folder is lost.
        if (errno != 0) sink.entry_failed();
        return true;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      sink.entry(name, kind_of_dirent(e->d_type));
    }
  }

  std::optional<FileFacts> file_facts(const std::string& path) override {
    if (!usable(path)) return std::nullopt;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    FileFacts facts;
    facts.size_bytes = static_cast<std::uint64_t>(st.st_size);
    facts.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return facts;
  }
};

}  // namespace

// ---- Names and paths ----

std::optional<std::string_view> final_name(std::string_view path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;  // empty, or a root
  path = path.substr(0, end + 1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_supported_image(std::string_view name) {
  return has_extension_in(name, kImageExtensions);
}

bool is_raw_image(std::string_view name) {
  return has_extension_in(name, kRawExtensions);
}

bool is_hidden_entry(std::string_view path) {
  auto name = final_name(path);
  return name && is_hidden_name(*name);
}

std::string join_entry_path(std::string_view folder, std::string_view name) {
  std::string path;
  const bool separator = !folder.empty() && folder.back() != '/';
  path.reserve(folder.size() + (separator ? 1 : 0) + name.size());
  path.append(folder);
  if (separator) path.push_back('/');
  path.append(name);
  return path;
}

std::string scan_path_text(std::string_view given) {
  auto normal = platform::normal_absolute_path(given);
  return normal ? std::move(*normal) : std::string(given);
}

namespace {

// Reads a path as the symbols that the path order compares: each byte of a name as itself plus
// one, each run of separators as 0 (a trailing run as the end, except a lone root), the end as -1.
// Comparing these sequences compares the components one by one, names by their bytes.
class PathSymbols {
 public:
  // Starts at `from`, which must be 0 or just after a byte that is no separator.
  PathSymbols(std::string_view s, std::size_t from) : s_(s), i_(from) {}
  int next() {
    if (i_ == s_.size()) return -1;
    if (s_[i_] != '/') return static_cast<unsigned char>(s_[i_++]) + 1;
    const bool root = i_ == 0;
    while (i_ < s_.size() && s_[i_] == '/') ++i_;
    return i_ == s_.size() && !root ? -1 : 0;
  }

 private:
  std::string_view s_;
  std::size_t i_;
};

}  // namespace

std::strong_ordering compare_paths(std::string_view a, std::string_view b) {
  // Paths that are sorted together share long prefixes: skip the common bytes at once, back to
  // the start of the separator run they may end in, where both readings are in the same state.
  const std::size_t shared = a.size() < b.size() ? a.size() : b.size();
  std::size_t from = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + shared, b.begin()).first - a.begin());
  while (from > 0 && a[from - 1] == '/') --from;
  PathSymbols x(a, from);
  PathSymbols y(b, from);
  while (true) {
    const int p = x.next();
    const int q = y.next();
    if (p != q) return p <=> q;
    if (p == -1) return std::strong_ordering::equal;
  }
}

// ---- The scan ----

ScanFileSystem& system_scan_fs() {
  static SystemScanFs fs;  // stateless
  return fs;
}

ScanResult classify_paths(const std::vector<std::string>& paths, ScanFileSystem& fs) {
  Walk walk(fs);
  walk.run(paths);

  ScanResult result;
  auto refuse = [&result](std::string&& path, const char* reason) {
    result.unreadable.push_back(path_text(std::move(path)));
    if (reason != nullptr) result.unreadable_reasons.push_back({result.unreadable.back(), reason});
  };
  const auto unreadable = path_order(walk.unreadable);
  result.unreadable.reserve(unreadable.size());
  for (auto i : unreadable) refuse(std::move(walk.unreadable[i]), walk.reasons[i]);

  const auto candidates = path_order(walk.candidates);
  // Most candidates of a photo folder are accepted: one allocation instead of a growing list.
  result.accepted.reserve(candidates.size());
  for (auto i : candidates) {
    std::string& path = walk.candidates[i];
    auto name = final_name(path);
    if (!name) continue;
    if (!utf8::is_valid(path)) {
      // Sent under a replaced name, it would be a look-alike of another file, or of none.
      refuse(std::move(path), kNameNotUtf8);
      continue;
    }
    // From here the path is valid UTF-8: its text is the file's exact name.
    if (folds_to_one_of(*name, kIgnoredNames)) continue;
    if (is_raw_image(*name)) {
      result.raw.push_back(std::move(path));
      continue;
    }
    if (!is_supported_image(*name)) {
      result.unsupported.push_back(std::move(path));
      continue;
    }
    auto facts = fs.file_facts(path);
    if (!facts) {
      refuse(std::move(path), nullptr);
    } else if (facts->size_bytes > kScanMaxFileBytes) {
      result.too_large.push_back(std::move(path));
    } else if (facts->size_bytes == 0) {
      result.unsupported.push_back(std::move(path));
    } else {
      std::string filename(*name);
      result.accepted.push_back(
          {std::move(path), std::move(filename), facts->size_bytes, facts->modified});
    }
  }
  return result;
}

boost::asio::awaitable<Result<ScanResult>> scan_paths_blocking(runtime::Runtime& runtime,
                                                               std::vector<std::string> paths,
                                                               LeaseTaker take_lease,
                                                               ScanFileSystem* fs) {
  ScanFileSystem* use = fs != nullptr ? fs : &system_scan_fs();
  auto job = [paths = std::move(paths), use] { return classify_paths(paths, *use); };
  std::optional<ScanResult> result;
  std::string failure;
  try {
    result = co_await runtime::run_blocking(runtime, std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the scan ended without a result";
  }
  if (!result) co_return failf("UPLOAD_SCAN:{}", failure);
  if (take_lease && !result->accepted.empty()) result->hold_seq = take_lease();
  co_return std::move(*result);
}

}  // namespace arv::upload
