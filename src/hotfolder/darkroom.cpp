#include "hotfolder/darkroom.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/windows_names.h"
#include "runtime/blocking.h"
#include "support/ascii.h"
#include "support/log.h"
#include "support/random.h"

namespace arv::hotfolder {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kLog = "arvelune_desktop::hotfolder::darkroom";
constexpr std::size_t kCopyBuffer = 256 * 1024;

struct Sources {
  std::vector<fs::path> images;
  std::vector<fs::path> manifests;
};

// Depth first over the batch folder. Folders reached through a link are not walked: such an entry
// is handed to the copy like a file.
Result<Sources> walk(const fs::path& batch_folder) {
  Sources found;
  std::vector<fs::path> stack{batch_folder};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return failf("Failed to read {}: {}", folder.string(), ec.message());
    for (const fs::directory_iterator end; it != end;) {
      const fs::path path = it->path();
      const auto status = it->symlink_status(ec);
      if (ec) return failf("Failed to stat {}: {}", path.string(), ec.message());
      if (fs::is_directory(status)) {
        stack.push_back(path);
      } else {
        const std::string name = path.filename().string();
        // A leftover of an interrupted transfer is half a file: the print software must not get
        // it.
        if (!platform::is_partial_name(name))
          (is_manifest_name(name) ? found.manifests : found.images).push_back(path);
      }
      it.increment(ec);
      if (ec) return failf("Failed to iterate {}: {}", folder.string(), ec.message());
    }
  }
  // Element by element, each as bytes.
  std::sort(found.images.begin(), found.images.end());
  std::sort(found.manifests.begin(), found.manifests.end());
  return found;
}

// Two sources whose names the target's file system (Windows: letter case ignored) would see as
// one file would overwrite each other once flattened.
Status check_collisions(const Sources& sources) {
  std::unordered_map<std::string, const fs::path*> seen;
  for (const auto* list : {&sources.images, &sources.manifests}) {
    for (const auto& path : *list) {
      auto [it, inserted] = seen.emplace(platform::fold_case(path.filename().string()), &path);
      if (!inserted) {
        return failf(
            "Hot folder collision: two source files share the basename `{}` ({} and {}). Refusing "
            "to flatten — would silently overwrite.",
            path.filename().string(), it->second->string(), path.string());
      }
    }
  }
  return ok();
}

// Copies `source` to `target` so that `target` appears only complete: the bytes go to a hidden
// temporary name beside it, are made durable, and the temporary file is renamed.
Status copy_file_complete(const fs::path& source, const fs::path& target) {
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(platform::error_text(errno));
  const std::string temp_name =
      "." + platform::partial_name(target.filename().string());  // hidden from the print software
  auto out = platform::TempFile::create_beside(target, temp_name, 0666);  // less the umask
  if (!out) return fail(std::move(out.error()));

  bool in_kernel = true;
  std::unique_ptr<char[]> buffer;
  for (;;) {
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out->fd(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return fail(platform::error_text(errno));
      in_kernel = false;  // not between these file systems: copy through memory
      buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    }
    const ssize_t n = ::read(in.get(), buffer.get(), kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::error_text(errno));
    if (n == 0) break;
    if (auto written = out->write({buffer.get(), static_cast<std::size_t>(n)}); !written)
      return written;
  }
  // The temporary file goes with `out` on every failure.
  if (auto synced = out->sync(); !synced) return synced;
  return out->commit_replace();
}

// Puts the prior copy back after a failure: answers the suffix of the failure text, empty when
// there was nothing to put back or it went back.
std::string restore_hot_folder_target(const fs::path& target,
                                      const std::optional<fs::path>& aside) {
  std::error_code ignored;
  fs::remove_all(target, ignored);
  if (!aside) return {};
  std::error_code ec;
  fs::rename(*aside, target, ec);
  if (!ec) return {};
  return fmt::format(" / restore failed (prior contents preserved at {}): {}", aside->string(),
                     ec.message());
}

}  // namespace

std::optional<std::string> hot_folder_refusal(const fs::path& hot_folder,
                                              const fs::path& download_folder) {
  if (!hot_folder.is_absolute()) return "Hot folder must be an absolute path";
  if (download_folder.empty()) return std::nullopt;
  const auto hot = hot_folder.lexically_normal();
  const auto downloads = download_folder.lexically_normal();
  if (platform::path_within(hot, downloads) || platform::path_within(downloads, hot))
    return "Hot folder must not be the download folder, lie inside it or contain it";
  return std::nullopt;
}

bool is_manifest_name(std::string_view name) {
  // ASCII lower-casing decides the same as full Unicode lower-casing here: no other character
  // lower-cases to a letter of the prefixes or extensions.
  const std::string lower = ascii_lowercase(name);
  if (!lower.starts_with("manifest.") && !lower.starts_with("manifest_") &&
      !lower.starts_with("fulfillment_"))
    return false;
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(lower).substr(dot + 1);
  return extension == "txt" || extension == "csv" || extension == "xml";
}

asio::awaitable<Status> copy_batch_to_hot_folder(runtime::Runtime& rt, std::string batch_id,
                                                 fs::path batch_folder, std::string hot_folder) {
  // The target is the batch id below the hot folder, by the same rules as the batch folder.
  const auto joined = platform::folder_for_id(hot_folder, batch_id);
  if (!joined) co_return failf("Hot folder target would leave the hot folder: {}", batch_id);
  const fs::path target = *joined;
  if (target == fs::path(hot_folder))
    co_return failf("Invalid batch id for the hot folder: {}", batch_id);

  auto walk_job = [batch_folder] { return walk(batch_folder); };
  auto sources = co_await runtime::run_blocking(rt, std::move(walk_job));
  if (!sources) co_return fail(std::move(sources.error()));
  if (auto checked = check_collisions(*sources); !checked) co_return checked;

  // A prior copy goes aside. One whose details cannot be read is not taken for absent: a later
  // failure would then delete it instead of putting it back.
  auto aside_job = [target]() -> Result<std::optional<fs::path>> {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<fs::path>();
      return failf("Failed to read prior hot-folder target {}: {}", target.string(),
                   platform::error_text(errno));
    }
    fs::path aside = target.parent_path() /
                     fmt::format(".{}.replaced.{}", target.filename().string(), uuid_v4());
    std::error_code ec;
    fs::rename(target, aside, ec);
    if (ec) return failf("Failed to move prior hot-folder target aside: {}", ec.message());
    return std::optional<fs::path>(std::move(aside));
  };
  auto aside = co_await runtime::run_blocking(rt, std::move(aside_job));
  if (!aside) co_return fail(std::move(aside.error()));

  std::optional<std::string> failure;
  auto create_job = [target]() -> Status {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(ec.message());
    return ok();
  };
  if (auto created = co_await runtime::run_blocking(rt, std::move(create_job)); !created)
    failure = fmt::format("Failed to create hot-folder target: {}", created.error());

  // Images first, then manifests: the print software starts on an order once its manifest is
  // there.
  for (const auto* list : {&sources->images, &sources->manifests}) {
    const bool manifests = list == &sources->manifests;
    for (const auto& source : *list) {
      if (failure) break;
      auto copy_job = [source, to = target / source.filename()] {
        return copy_file_complete(source, to);
      };
      auto copied = co_await runtime::run_blocking(rt, std::move(copy_job));
      if (!copied)
        failure = fmt::format("Failed to copy {}{}: {}", manifests ? "manifest " : "",
                              source.string(), copied.error());
    }
  }

  if (failure) {
    auto restore_job = [target, aside = *aside] {
      return restore_hot_folder_target(target, aside);
    };
    auto suffix = co_await runtime::run_blocking(rt, std::move(restore_job));
    co_return fail(*failure + suffix);
  }

  if (*aside) {
    auto remove_job = [aside = **aside] {
      std::error_code ignored;
      fs::remove_all(aside, ignored);
    };
    co_await runtime::run_blocking(rt, std::move(remove_job));
  }
  log::info(kLog, "Copied {} image(s) + {} manifest(s) to hot folder {}", sources->images.size(),
            sources->manifests.size(), target.string());
  co_return ok();
}

}  // namespace arv::hotfolder
