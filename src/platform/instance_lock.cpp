/*
 * Derives the hand-over socket name and manages the lock file. try_take creates the folder, opens
 * the file and takes a non-blocking exclusive flock. publish_address rewrites the file's content
 * while the lock is held, and read_instance_address lets another launch read it without locking.
 * Only a line ended by a line feed is accepted as an address.
 */
#include "platform/instance_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/sha256.h"

namespace arv::platform {
namespace {

// Far above any socket address; a file longer than this is not read as one.
constexpr std::size_t kMaxAddress = 4096;

}  // namespace

std::string instance_key(std::string_view identifier, const std::filesystem::path& data_dir) {
  std::error_code ec;
  // weakly_canonical needs only the existing part of the path to resolve; on error the lexical
  // form is used, so two spellings may then give different keys.
  std::filesystem::path folder = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) folder = data_dir.lexically_normal();
  Sha256 digest;
  digest.update(identifier);
  // The line feeds keep the parts apart, so identifier "a1" with uid 2 hashes differently from "a"
  // with uid 12.
  digest.update("\n" + std::to_string(getuid()) + "\n");
  digest.update(folder.string());
  // Twenty hex digits are the first 80 bits of the digest.
  return "arvelune-" + digest.finish_hex().substr(0, 20);
}

Result<std::optional<InstanceLock>> InstanceLock::try_take(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return fail("no data folder for the instance lock");
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return failf("cannot create the data folder {}: {}", data_dir.string(), ec.message());
  const auto path = data_dir / kInstanceLockFile;
  // O_NOFOLLOW refuses a link at the lock file's name; mode 0600 applies only when the file is
  // created.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failf("cannot open the instance lock {}: {}", path.string(), error_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Another process holds the lock: this is an empty optional, not a failure.
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return failf("cannot take the instance lock {}: {}", path.string(), error_text(errno));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

Status InstanceLock::publish_address(std::string_view address) {
  if (address.find('\n') != std::string_view::npos) return fail("an instance address is one line");
  // A reader takes only a text ended by a line feed, so it never acts on a half-written one.
  const std::string line = std::string(address) + "\n";
  // Truncating and rewinding first keeps a shorter new address from leaving the tail of the old
  // one behind.
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
    return failf("cannot write the instance address: {}", error_text(errno));
  if (auto written = write_all(fd_.get(), line); !written)
    return failf("cannot write the instance address: {}", written.error());
  return ok();
}

std::optional<std::string> read_instance_address(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  const auto path = data_dir / kInstanceLockFile;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  // Reading one byte past the limit tells an over-long file from one of exactly kMaxAddress bytes.
  auto read = read_at_most(fd.get(), kMaxAddress + 1);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  // At least one character plus the line feed is needed: "ab\n" gives "ab", while "\n" alone or a
  // text without a final line feed gives none.
  if (text.size() < 2 || text.size() > kMaxAddress || text.back() != '\n') return std::nullopt;
  text.pop_back();
  // A line feed inside means more than one line, which is not an address.
  if (text.find('\n') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace arv::platform
