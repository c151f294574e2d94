#include "platform/instance_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/sha256.h"

namespace arv::platform {

std::string instance_key(std::string_view identifier, const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) folder = data_dir.lexically_normal();
  Sha256 digest;
  digest.update(identifier);
  digest.update("\n" + std::to_string(getuid()) + "\n");
  digest.update(folder.string());
  return "arvelune-" + digest.finish_hex().substr(0, 20);
}

Result<std::optional<InstanceLock>> InstanceLock::try_take(std::string_view key) {
  std::error_code ec;
  const auto path = std::filesystem::temp_directory_path(ec) / (std::string(key) + ".lock");
  if (ec) return failf("no temporary folder for the instance lock: {}", ec.message());
  // Never through a link another user may have planted in the shared temporary folder.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failf("cannot open the instance lock {}: {}", path.string(), error_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return failf("cannot take the instance lock {}: {}", path.string(), error_text(errno));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

}  // namespace arv::platform
