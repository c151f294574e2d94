// A shell without a display for the app tests: records what the program asks of it and runs
// main-thread tasks when the test drains them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace arv::test {

class RecordingShell : public platform::Shell {
 public:
  // has_window is true only while this flag is set and the label is "main".
  bool window_exists = true;
  bool visible = true, focused = false;
  std::string title = "Arvelune Desktop";
  // Each window method appends "<verb> <label>" here and updates visible, focused or title to
  // match, so tests can check both the order of calls and the resulting state.
  std::vector<std::string> calls;  // "show main", "hide main", "focus main", "title main ..."
  std::optional<platform::TrayMenu> tray;
  std::vector<std::pair<std::string, std::string>> notifications;
  // When set, notify fails with this text and records nothing.
  std::optional<std::string> notify_error;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<platform::OpenDialogOptions> open_dialogs;
  std::vector<platform::ConfirmOptions> confirm_dialogs;
  // Holds only the latest callback, and a second open_dialog replaces it. The test answers the
  // dialog by calling it.
  std::function<void(std::optional<std::vector<std::string>>)> pending_open;
  std::function<void(bool)> pending_confirm;
  // exit records the code instead of ending the process.
  std::vector<int> exits;
  // Returned as-is by app_data_dir, so nullopt plays an unresolvable data folder.
  std::optional<std::filesystem::path> data_dir;

  bool has_window(const std::string& label) override { return window_exists && label == "main"; }
  Status show_window(const std::string& label) override {
    calls.push_back("show " + label);
    visible = true;
    return ok();
  }
  Status hide_window(const std::string& label) override {
    calls.push_back("hide " + label);
    visible = false;
    return ok();
  }
  Status focus_window(const std::string& label) override {
    calls.push_back("focus " + label);
    focused = true;
    return ok();
  }
  Status set_window_title(const std::string& label, const std::string& t) override {
    calls.push_back("title " + label + " " + t);
    title = t;
    return ok();
  }
  Result<std::string> window_title(const std::string&) override { return title; }
  Result<bool> is_window_focused(const std::string&) override { return focused; }
  Result<bool> is_window_visible(const std::string&) override { return visible; }
  Status set_tray_menu(platform::TrayMenu menu) override {
    tray = std::move(menu);
    return ok();
  }
  Status notify(const std::string& t, const std::string& body) override {
    if (notify_error) return fail(*notify_error);
    notifications.emplace_back(t, body);
    return ok();
  }
  void open_dialog(platform::OpenDialogOptions options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    open_dialogs.push_back(std::move(options));
    pending_open = std::move(done);
  }
  void confirm_dialog(platform::ConfirmOptions options, std::function<void(bool)> done) override {
    confirm_dialogs.push_back(std::move(options));
    pending_confirm = std::move(done);
  }
  Status open_with_default_handler(const std::string& target) override {
    opened.push_back(target);
    return ok();
  }
  // emit and post_to_main take the lock because they may be called from runtime threads. The other
  // members are unguarded and only for the test thread.
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(event, payload);
  }
  void post_to_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void exit(int code) override { exits.push_back(code); }
  std::optional<std::filesystem::path> app_data_dir() override { return data_dir; }

  // Runs the queued main-thread tasks (and those they queue); answers how many ran.
  int drain() {
    int n = 0;
    // Pops one task under the lock and runs it after the lock is released. A task that calls
    // post_to_main therefore does not deadlock, and what it queues runs in the same drain. For
    // example, task A posting task B returns 2.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return n;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++n;
    }
  }

 private:
  // Guards tasks_ and, in emit, events.
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace arv::test
