// One running instance per user and data folder. The lock is an advisory lock (flock) on a file
// named after the application identifier, the user and the data folder, in the system's
// temporary folder: the system drops it when its process ends, however it ends, so a lock is
// never stale. The window's single-instance service and the loopback harness take the same lock,
// so two processes never work on one data folder (each would mark the other's runs interrupted
// and race it for the refresh token).
// Threads: any; the lock object is owned by one thread at a time. Failures: texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "support/result.h"

namespace arv::platform {

// "arvelune-" and 20 hexadecimal digits derived from the identifier, the user and the data
// folder (made absolute and normalised first, so two spellings of one folder agree). Also names
// the running instance's hand-over socket.
std::string instance_key(std::string_view identifier, const std::filesystem::path& data_dir);

class InstanceLock {
 public:
  // Takes the lock named `key`: none when another process holds it; a failure when the lock
  // file cannot be opened or locked at all. The lock lasts as long as the object.
  static Result<std::optional<InstanceLock>> try_take(std::string_view key);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing the only descriptor of the file releases the lock
};

}  // namespace arv::platform
