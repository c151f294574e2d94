#include "platform/rename.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace arv::platform {

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  // EINVAL: the file system has no no-replace rename; ENOSYS: the kernel has no renameat2.
  if (error != EINVAL && error != ENOSYS) return {error, std::generic_category()};
  return detail::move_by_link(from, to);
}

namespace detail {

std::error_code move_by_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A hard link is never made over an existing entry. Once it exists both names point to the
  // complete file, so dropping the old name cannot leave `to` incomplete.
  if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  if (::unlink(from.c_str()) != 0) {
    const int unlink_error = errno;
    ::unlink(to.c_str());  // undo: the move did not happen
    return {unlink_error, std::generic_category()};
  }
  return {};
}

}  // namespace detail
}  // namespace arv::platform
