// What the benchmark programs share: a shell without a window, the process's memory figures, and
// their "--key value" options. Header only; single-threaded use except where noted.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace arv::bench {

// The shell of a program without a window: events are serialised as the bridge would send them
// and counted; dialogs are cancelled; the default handler always starts.
class HeadlessShell : public platform::Shell {
 public:
  std::size_t events = 0;
  std::size_t event_bytes = 0;
  // Sees every event after it was serialised, when set (on the emitting thread).
  std::function<void(const std::string&, const nlohmann::ordered_json&)> on_event;

  bool has_window(const std::string&) override { return false; }
  Status show_window(const std::string&) override { return {}; }
  Status hide_window(const std::string&) override { return {}; }
  Status focus_window(const std::string&) override { return {}; }
  Status set_window_title(const std::string&, const std::string&) override { return {}; }
  Status minimize_window(const std::string&) override { return {}; }
  Status restore_window(const std::string&) override { return {}; }
  bool has_system_tray() override { return false; }
  Status set_tray_menu(platform::TrayMenu) override { return {}; }
  Status notify(const std::string&, const std::string&) override { return {}; }
  void open_dialog(platform::OpenDialogOptions,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    done(std::nullopt);
  }
  void confirm_dialog(platform::ConfirmOptions, std::function<void(bool)> done) override {
    done(false);
  }
  Result<platform::LaunchedHandler> open_with_default_handler(const std::string&) override {
    return platform::LaunchedHandler(ok());
  }
  // Called from the runtime's thread only.
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    event_bytes += event.size() + payload.dump().size();
    ++events;
    if (on_event) on_event(event, payload);
  }
  void post_to_main(std::function<void()> task) override { task(); }
  void exit(int) override {}
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
};

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// The "--key value" pairs of the command line; none when a key is not `known` or lacks a value.
inline std::optional<std::map<std::string, std::string>> read_options(
    int argc, char** argv, std::initializer_list<std::string_view> known) {
  if (argc % 2 == 0) return std::nullopt;
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    bool listed = false;
    for (auto k : known) listed = listed || k == key;
    if (!listed) return std::nullopt;
    options[key] = argv[i + 1];
  }
  return options;
}

}  // namespace arv::bench
