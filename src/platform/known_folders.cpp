/*
 * Finds the user's data and configuration folders from the XDG base-directory variables, falling
 * back to the home folder from HOME or the password database; each answer is an absolute path or
 * none.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace arv::platform {
namespace {

std::optional<std::filesystem::path> home_dir() {
  // Only an absolute HOME is used; otherwise the password entry of the real user id is asked.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it gives no size, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? size : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir == '/')
    return found->pw_dir;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  // The base-directory rules ignore a relative value.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / std::string(identifier);
}

}  // namespace arv::platform
