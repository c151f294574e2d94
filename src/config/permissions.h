// The service commands the page may call. A page call named "plugin:<service>|<command>" is a
// service command and must pass this table; every other name is an application command and is
// never checked here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::config {

// Where a call comes from: the calling window's label and whether the calling document is the
// page served from the embedded assets (a remote document is never granted anything).
struct CallOrigin {
  std::string window_label;
  bool local = false;
};

inline constexpr std::string_view kServicePrefix = "plugin:";

bool is_service_command(std::string_view name);

// ok, or "Command {} not allowed by ACL" with the full name.
Status check_service_command(std::string_view name, const CallOrigin& origin);

// Every granted full name ("plugin:event|listen", ...), sorted.
std::span<const std::string_view> granted_service_commands();

}  // namespace arv::config
