#include "config/permissions.h"

#include <algorithm>
#include <array>
#include <vector>

#include "support/utf8.h"

namespace arv::config {
namespace {

// The granted set is the default set of each core service plus the default sets of the dialog,
// notification, shell and store services; nothing of the updater service.
// One grant per entry: local context, window pattern "main", no webview patterns, no scope.
struct ServiceGrants {
  std::string_view service;
  std::initializer_list<std::string_view> commands;
};

const std::vector<std::string_view>& table() {
  // Names built once; the views point into `storage`, which lives as long as the process.
  static const std::vector<std::string> storage = [] {
    const ServiceGrants grants[] = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
          "shell_version"}},
        {"dialog", {"ask", "confirm", "message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "request_permission",
          "show"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"shell", {"open"}},
        {"store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
          "reload", "reset", "save", "set", "values"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"available_monitors",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "theme",
          "title"}},
    };
    std::vector<std::string> out;
    for (const auto& g : grants)
      for (auto c : g.commands)
        out.push_back(std::string(kServicePrefix) + std::string(g.service) + "|" + std::string(c));
    std::sort(out.begin(), out.end());
    return out;
  }();
  static const std::vector<std::string_view> names(storage.begin(), storage.end());
  return names;
}

// Glob match of a window label against a grant's pattern ("*" any run, "?" one character).
bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*')
    return glob_match(pattern.substr(1), text) ||
           (!text.empty() && glob_match(pattern, text.substr(1)));
  if (text.empty()) return false;
  if (pattern.front() != '?' && pattern.front() != text.front()) return false;
  return glob_match(pattern.substr(1), text.substr(1));
}

constexpr std::string_view kWindowPattern = "main";

}  // namespace

bool is_service_command(std::string_view name) {
  return name.starts_with(kServicePrefix);
}

Status check_service_command(std::string_view name, const CallOrigin& origin) {
  const auto& names = table();
  const bool listed = std::binary_search(names.begin(), names.end(), name);
  // Every grant is for local content and the window pattern "main"; the denied list is empty.
  if (listed && origin.local && glob_match(kWindowPattern, origin.window_label)) return ok();
  return failf("Command {} not allowed by ACL", utf8::echo(name));
}

std::span<const std::string_view> granted_service_commands() {
  return table();
}

}  // namespace arv::config
