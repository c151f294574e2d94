#include "app_update/attempts.h"

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "app_update/log_target.h"
#include "platform/shell.h"
#include "support/json.h"
#include "support/log.h"

namespace arv::app_update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecord = "struct Attempts";

std::string system_message(int error) {
  return std::generic_category().message(error);
}

std::string path_failure(const fs::path& path, int error) {
  return fmt::format("{}: {}", path.string(), system_message(error));
}

// ---- Stand-in for the shared writer of files written beside their target (write, flush, rename
// over the target, flush the folder). Replace it with that helper once it exists. ----

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes `bytes` to `temp` (created or emptied) and flushes it; answers errno, 0 on success.
int write_flushed(const fs::path& temp, std::string_view bytes) {
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return errno;
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(out.get()) != 0) return errno;
  if (::close(out.release()) != 0) return errno;
  return 0;
}

// Makes the rename durable. A folder that cannot be flushed does not undo the rename, which has
// already happened, so the answer is not reported.
void flush_folder(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// ---- end of the stand-in ----

// The file's bytes; none when it does not exist (only that counts: a folder, a denied access or
// any other failure is one).
Result<std::optional<std::string>> read_whole(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(path_failure(path, errno));
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path_failure(path, errno));
    if (n == 0) return std::optional<std::string>{std::move(bytes)};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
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

Attempts load_update_attempts(const fs::path& path) {
  auto record = read_update_attempts(path);
  if (record) return std::move(*record);
  // Refusing every update until someone repairs the file by hand would end updates silently;
  // counting from zero allows at most two more starts, and the next record replaces the file.
  log::warn(kUpdateLogTarget, "Update attempt record unreadable; counting from zero: {}",
            record.error());
  return Attempts{};
}

Status write_update_attempts(const fs::path& path, const Attempts& attempts) {
  const std::string bytes = stored_form(attempts);
  fs::path temp = path;
  temp.replace_extension("json.tmp");
  if (int error = write_flushed(temp, bytes); error != 0) return fail(path_failure(temp, error));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(path_failure(path, errno));
  flush_folder(path.parent_path());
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
