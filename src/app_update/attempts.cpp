#include "app_update/attempts.h"

#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "app_update/log_target.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "support/json.h"
#include "support/log.h"

namespace arv::app_update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecord = "struct Attempts";

std::string path_failure(const fs::path& path, int error) {
  return fmt::format("{}: {}", path.string(), platform::error_text(error));
}

// The file's bytes; none when it does not exist (only that counts: a folder, a denied access or
// any other failure is one).
Result<std::optional<std::string>> read_whole(const fs::path& path) {
  platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(path_failure(path, errno));
  }
  auto bytes = platform::read_at_most(in.get(), std::numeric_limits<std::size_t>::max());
  if (!bytes) return failf("{}: {}", path.string(), bytes.error());
  return std::optional<std::string>{std::move(*bytes)};
}

Result<Attempts> parse_attempts(std::string_view text) {
  // The strict reader refuses trailing content and repeated keys; blanks around the value pass.
  auto document = json::parse_strict(text);
  if (!document) return fail(std::move(document.error()));
  Attempts out;
  if (document->is_array()) {
    if (document->size() != 2)
      return failf("invalid length {}, expected {} with 2 elements", document->size(), kRecord);
    auto version = json::as_string((*document)[0]);
    if (!version) return fail(std::move(version.error()));
    auto count = json::as_u32((*document)[1]);
    if (!count) return fail(std::move(count.error()));
    return Attempts{std::move(*version), *count};
  }
  if (auto object = json::expect_object(*document, kRecord); !object)
    return fail(std::move(object.error()));
  auto version = json::field<std::string>(*document, "version");
  if (!version) return fail(std::move(version.error()));
  auto count = json::field<std::uint32_t>(*document, "count");
  if (!count) return fail(std::move(count.error()));
  return Attempts{std::move(*version), *count};
}

std::string stored_form(const Attempts& attempts) {
  json::ordered_json record = json::ordered_json::object();
  record["version"] = attempts.version;
  record["count"] = attempts.count;
  // Compact; a version that is not UTF-8 is written with replacement characters, not refused.
  return record.dump(-1, ' ', false, json::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<fs::path> attempts_file_path(platform::Shell& shell) {
  auto folder = shell.app_data_dir();
  if (!folder) return fail("the per-user data folder cannot be resolved");
  return *folder / kAttemptsFileName;
}

Result<Attempts> read_update_attempts(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return Attempts{};
  auto record = parse_attempts(**bytes);
  if (!record) return failf("{}: {}", path.string(), record.error());
  return record;
}

fs::path attempts_temp_path(const fs::path& path) {
  return fs::path(path).replace_extension("json.tmp");
}

Result<Attempts> load_update_attempts(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return fail(std::move(bytes.error()));
  // The next write must be possible too, or every cycle would download, count down and close the
  // gate only to fail at the record. What the probe creates, it removes.
  const fs::path temp = attempts_temp_path(path);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(path_failure(temp, errno));
  {
    platform::UniqueFd probe(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!probe) return fail(path_failure(temp, errno));
  }
  (void)::unlink(temp.c_str());
  if (!*bytes) return Attempts{};
  auto record = parse_attempts(**bytes);
  if (record) return std::move(*record);
  // Refusing every update until someone repairs the file by hand would end updates silently;
  // counting from zero allows at most two more starts, and the next record replaces the file.
  log::warn(kUpdateLogTarget, "Update attempt record unreadable; counting from zero: {}: {}",
            path.string(), record.error());
  return Attempts{};
}

Status write_update_attempts(const fs::path& path, const Attempts& attempts) {
  const std::string bytes = stored_form(attempts);
  // One fixed name, replaced at each write: a crash leaves no pile of temporary files.
  const fs::path temp_path = attempts_temp_path(path);
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT)
    return fail(path_failure(temp_path, errno));
  auto temp = platform::TempFile::create_beside(path, temp_path.filename().string());
  if (!temp) return failf("{}: {}", temp_path.string(), temp.error());
  if (auto r = temp->write(bytes); !r) return failf("{}: {}", temp->path().string(), r.error());
  if (auto r = temp->sync(); !r) return failf("{}: {}", temp->path().string(), r.error());
  if (auto r = temp->commit_replace(); !r) return failf("{}: {}", path.string(), r.error());
  // The rename has happened; a folder that cannot be flushed does not undo it.
  (void)platform::sync_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return ok();
}

Status record_update_attempt(const fs::path& path, const Attempts& previous,
                             const std::string& version) {
  const std::uint32_t count = previous.version == version ? previous.count + 1 : 1;
  return write_update_attempts(path, Attempts{version, count});
}

Status restore_update_attempts(const fs::path& path, const Attempts& previous) {
  if (!previous.empty()) return write_update_attempts(path, previous);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_failure(path, errno));
  return ok();
}

}  // namespace arv::app_update
