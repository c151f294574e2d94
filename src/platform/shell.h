// What the program needs of the desktop shell. The Qt shell implements it for the window; the
// loopback harness and the tests' fake shell implement it without a display. Nothing here knows a
// toolkit type.
//
// Threading: emit() and post_to_main() may be called from any thread and never block on the main
// thread. Every other operation is called on the main thread only; dialog callbacks run there too.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/default_handler.h"
#include "support/result.h"

namespace arv::platform {

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayMenu {
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_select;  // called on the main thread
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct ConfirmOptions {
  std::string title;
  std::string message;
  std::string kind;  // "info", "warning" or "error"
  std::string ok_label;
  std::string cancel_label;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows, by label ("main" is the only one). Each answers an error the callers may ignore.
  virtual bool has_window(const std::string& label) = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Status set_window_title(const std::string& label, const std::string& title) = 0;
  // Minimises the window to the task bar; it stays reachable there without a notification area.
  virtual Status minimize_window(const std::string& label) = 0;
  // Brings the window back whatever state it is in: un-minimised, shown, raised, focused.
  virtual Status restore_window(const std::string& label) = 0;

  // Queries the page may make of its window. Shells without a window answer an error.
  virtual Result<std::string> window_title(const std::string& label) {
    return failf("window {} has no title here", label);
  }
  virtual Result<bool> is_window_focused(const std::string& label) {
    return failf("window {} has no focus state here", label);
  }
  virtual Result<bool> is_window_visible(const std::string& label) {
    return failf("window {} has no visibility here", label);
  }

  // Whether the desktop has a notification area that shows the program's entry now. Without one
  // the entry's menu cannot be reached, so nothing the program hides can be shown again.
  virtual bool has_system_tray() = 0;
  // Notification area: the program's one entry (the one the configuration declares) gets this
  // tooltip and menu, kept for the life of the process.
  virtual Status set_tray_menu(TrayMenu menu) = 0;

  // Desktop notification.
  virtual Status notify(const std::string& title, const std::string& body) = 0;

  // Native dialogs, opened without a nested event loop. The callback gets the chosen paths (one
  // for a single choice), or none when the user cancelled.
  virtual void open_dialog(OpenDialogOptions options,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void confirm_dialog(ConfirmOptions options, std::function<void(bool)> done) = 0;

  // A folder, file or address handed to the system's default handler (never through a shell).
  // Answers once the handler has started; its verdict comes from LaunchedHandler::wait.
  virtual Result<LaunchedHandler> open_with_default_handler(const std::string& target) = 0;

  // An event to the page. Thread-safe; queued, never waits for the page.
  // The payload is ordered: records keep their documented key order on the wire.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;

  // Runs `task` on the main thread, later. Thread-safe.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Ends the event loop with this exit code.
  virtual void exit(int code) = 0;

  // Drops what the shell holds for the program (tray entries, windows, web views) just before the
  // process ends without returning to the event loop. Called from any thread; never throws.
  virtual void prepare_for_exit() {}

  // The per-user data folder (application-data folder joined with the identifier), or none.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
};

}  // namespace arv::platform
