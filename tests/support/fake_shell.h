// A shell without a display for tests. It records what the program asks of it (notifications,
// opened targets, emitted events, window operations, the tray menu, the exit code) and answers
// dialogs from queues that the test fills beforehand.
//
// post_to_main: by default tasks are queued and run only when the test thread pumps them with
// run_main_tasks() or run_main_until(); the test thread then plays the main thread. With
// set_inline_main(true) a posted task runs at once on the posting thread instead.
//
// Every method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace arv::test {

class FakeShell : public platform::Shell {
 public:
  struct Notification {
    std::string title;
    std::string body;
  };
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;  // as emitted, keys in order
  };
  // What an open dialog answers: chosen paths, none (the user cancelled), or nothing at all (the
  // dialog's callback is destroyed without being called).
  struct DialogAnswer {
    std::optional<std::vector<std::string>> paths;
    bool drop = false;
  };

  FakeShell() = default;

  // ---- set-up by the test ----
  void queue_dialog_answer(std::optional<std::vector<std::string>> paths);
  void queue_dialog_drop();
  void queue_confirm_answer(bool answer);
  // The next open_with_default_handler calls answer this failure (empty: success).
  void set_open_failure(std::optional<std::string> error);
  void set_app_data_dir(std::optional<std::filesystem::path> dir);
  void set_inline_main(bool on);

  // ---- the main thread, played by the test thread ----
  // Runs the queued tasks (and those they queue) until the queue is empty; answers how many ran.
  std::size_t run_main_tasks();
  // Runs queued tasks as they arrive until `done` holds; false when `limit` passed first (a guard
  // against hangs, not a timing assertion).
  bool run_main_until(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // ---- what was recorded ----
  std::vector<Notification> notifications() const;
  std::vector<std::string> opened() const;
  std::vector<Event> events() const;
  std::vector<std::string> window_calls() const;  // "show main", "hide main", "title main: ..."
  std::vector<platform::OpenDialogOptions> dialogs_opened() const;
  std::optional<platform::TrayMenu> tray_menu() const;
  std::optional<int> exit_code() const;
  // The thread that ran the last open_with_default_handler or open_dialog call.
  std::optional<std::thread::id> last_ui_thread() const;

  // ---- platform::Shell ----
  bool has_window(const std::string& label) override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status set_window_title(const std::string& label, const std::string& title) override;
  Status set_tray_menu(platform::TrayMenu menu) override;
  Status notify(const std::string& title, const std::string& body) override;
  void open_dialog(platform::OpenDialogOptions options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void confirm_dialog(platform::ConfirmOptions options, std::function<void(bool)> done) override;
  Status open_with_default_handler(const std::string& target) override;
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  void post_to_main(std::function<void()> task) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable tasks_changed_;
  std::deque<std::function<void()>> tasks_;
  bool inline_main_ = false;

  std::deque<DialogAnswer> dialog_answers_;
  std::deque<bool> confirm_answers_;
  std::optional<std::string> open_failure_;
  std::optional<std::filesystem::path> app_data_dir_;

  std::vector<Notification> notifications_;
  std::vector<std::string> opened_;
  std::vector<Event> events_;
  std::vector<std::string> window_calls_;
  std::vector<platform::OpenDialogOptions> dialogs_opened_;
  std::optional<platform::TrayMenu> tray_menu_;
  std::optional<int> exit_code_;
  std::optional<std::thread::id> last_ui_thread_;
};

}  // namespace arv::test
