// The shell of the loopback harness: no display. A main loop runs the main-thread work; dialogs
// are answered from a queue the test fills; notifications and opened addresses are recorded;
// events go to every server-sent-event subscriber.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace arv::harness {

// One subscriber of /events: the events not yet written to it.
class EventQueue {
 public:
  void push(std::string text);
  // Waits up to `wait` for texts; answers them (possibly none).
  std::vector<std::string> take(std::chrono::milliseconds wait);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
  bool closed_ = false;
};

class HarnessShell : public platform::Shell {
 public:
  explicit HarnessShell(std::filesystem::path data_dir);

  // Runs main-thread tasks until exit(); answers the exit code. Call from the main thread.
  int run_main_loop();
  // Whether exit() was called: main-thread tasks no longer run.
  bool exiting();

  // Test interface (any thread).
  void queue_dialog_answer(nlohmann::json answer);
  nlohmann::json opened() const;
  nlohmann::json notifications() const;
  std::shared_ptr<EventQueue> subscribe();
  void unsubscribe(const std::shared_ptr<EventQueue>& queue);
  void close_subscribers();

  // Shell
  bool has_window(const std::string& label) override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status set_window_title(const std::string& label, const std::string& title) override;
  Result<std::string> window_title(const std::string& label) override;
  Result<bool> is_window_focused(const std::string& label) override;
  Result<bool> is_window_visible(const std::string& label) override;
  Status minimize_window(const std::string& label) override;
  Status restore_window(const std::string& label) override;
  // True: the tray menu it keeps stands for a notification area, as on the program's desktop.
  bool has_system_tray() override { return true; }
  Status set_tray_menu(platform::TrayMenu menu) override;
  Status notify(const std::string& title, const std::string& body) override;
  void open_dialog(platform::OpenDialogOptions options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void confirm_dialog(platform::ConfirmOptions options, std::function<void(bool)> done) override;
  Result<platform::LaunchedHandler> open_with_default_handler(const std::string& target) override;
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  void post_to_main(std::function<void()> task) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override;

 private:
  using DialogHandler = std::function<void(const nlohmann::json& answer)>;
  void pair_dialogs();  // main thread: answers waiting dialogs from queued answers

  std::filesystem::path data_dir_;

  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;

  // Main thread only.
  std::deque<DialogHandler> waiting_dialogs_;
  std::string title_ = "Arvelune Desktop";
  bool visible_ = true, focused_ = true;
  std::optional<platform::TrayMenu> tray_;

  mutable std::mutex record_mutex_;
  std::deque<nlohmann::json> dialog_answers_;
  nlohmann::json opened_ = nlohmann::json::array();
  nlohmann::json notifications_ = nlohmann::json::array();
  std::vector<std::shared_ptr<EventQueue>> subscribers_;
};

}  // namespace arv::harness
