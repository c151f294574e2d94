// One running instance per data folder. The lock is an advisory lock (flock) on the file
// "instance.lock" inside the data folder, taken before the database is opened: it belongs to the
// folder itself, so every launch on that folder meets it however the folder is spelled or reached
// (another relative spelling, a link, a bind mount) and whatever its temporary folder. The system
// drops it when its process ends, however it ends, so a lock is never stale. The window's
// single-instance service and the loopback harness take the same lock, so two processes never
// work on one data folder (each would mark the other's runs interrupted, resume them and race it
// for the refresh token).
// The holder also writes where a later launch reaches it (its hand-over socket) into the lock
// file, so that launch finds it even when its own temporary folder differs.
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

inline constexpr std::string_view kInstanceLockFile = "instance.lock";

// "arvelune-" and 20 hexadecimal digits derived from the identifier, the user and the data
// folder (made absolute and normalised first, so two spellings of one folder agree). Names the
// running instance's hand-over socket; who runs is decided by InstanceLock alone.
std::string instance_key(std::string_view identifier, const std::filesystem::path& data_dir);

class InstanceLock {
 public:
  // Creates the data folder (and its missing parents) when needed and takes the lock on its lock
  // file: none when another process holds it; a failure when the folder or the file cannot be
  // made, opened or locked at all, or `data_dir` is empty. The lock lasts as long as the object.
  static Result<std::optional<InstanceLock>> try_take(const std::filesystem::path& data_dir);

  // Records `address` (one line, no line feed in it) as where a later launch reaches this
  // instance, replacing what the file held.
  Status publish_address(std::string_view address);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing the only descriptor of the file releases the lock
};

// The address the instance holding the lock of `data_dir` published; none when there is no lock
// file or no complete address in it yet (the holder may still be starting).
std::optional<std::string> read_instance_address(const std::filesystem::path& data_dir);

}  // namespace arv::platform
