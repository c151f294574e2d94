/*
 * Implements the display-less shell of the loopback harness. Work for the main thread goes through
 * post_to_main into a task queue that run_main_loop drains until exit sets a code; from then on,
 * queued and newly posted tasks are dropped. Dialogs pair in order: each open or confirm call
 * queues a handler, each test answer queues a JSON value, and pair_dialogs, on the main thread,
 * matches them front to front. Recorded notifications, opened targets, pending answers and
 * subscribers share record_mutex_, and each emitted event is copied into every subscribed
 * EventQueue.
 */
#include "harness_shell.h"

#include <algorithm>

namespace arv::harness {

using nlohmann::json;

void EventQueue::push(std::string text) {
  {
    std::lock_guard lock(mutex_);
    // Once closed, pushes are dropped, so a finished subscriber collects nothing more.
    if (closed_) return;
    texts_.push_back(std::move(text));
  }
  cv_.notify_all();
}

std::vector<std::string> EventQueue::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Returns at once after close or on the first text; a timeout answers an empty vector.
  cv_.wait_for(lock, wait, [this] { return closed_ || !texts_.empty(); });
  // Takes every pending text in one go, in push order.
  std::vector<std::string> out(std::make_move_iterator(texts_.begin()),
                               std::make_move_iterator(texts_.end()));
  texts_.clear();
  return out;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

HarnessShell::HarnessShell(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

int HarnessShell::run_main_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(loop_mutex_);
      // Exit wins over pending tasks: once a code is set, the tasks still queued never run.
      loop_cv_.wait(lock, [this] { return exit_code_ || !tasks_.empty(); });
      if (exit_code_) return *exit_code_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs outside the lock, so a task may post further tasks or call exit without deadlocking.
    task();
  }
}

bool HarnessShell::exiting() {
  std::lock_guard lock(loop_mutex_);
  return exit_code_.has_value();
}

void HarnessShell::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(loop_mutex_);
    if (exit_code_) return;
    tasks_.push_back(std::move(task));
  }
  loop_cv_.notify_one();
}

void HarnessShell::exit(int code) {
  {
    std::lock_guard lock(loop_mutex_);
    // Only the first code counts; later calls just wake the loop again.
    if (!exit_code_) exit_code_ = code;
  }
  loop_cv_.notify_all();
}

void HarnessShell::queue_dialog_answer(json answer) {
  {
    std::lock_guard lock(record_mutex_);
    dialog_answers_.push_back(std::move(answer));
  }
  // Pairing runs on the main thread because only that thread touches waiting_dialogs_; an answer
  // with no dialog waiting stays queued for the next open or confirm.
  post_to_main([this] { pair_dialogs(); });
}

void HarnessShell::pair_dialogs() {
  for (;;) {
    json answer;
    {
      std::lock_guard lock(record_mutex_);
      // Stops when either side runs out: two answers and one dialog leave one answer for the next
      // dialog.
      if (waiting_dialogs_.empty() || dialog_answers_.empty()) return;
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
    DialogHandler handler = std::move(waiting_dialogs_.front());
    waiting_dialogs_.pop_front();
    // Called after record_mutex_ is released, so the handler may notify or queue answers without
    // deadlocking.
    handler(answer);
  }
}

void HarnessShell::open_dialog(platform::OpenDialogOptions,
                               std::function<void(std::optional<std::vector<std::string>>)> done) {
  // A path, a list of paths, or null (or anything else) for cancel.
  waiting_dialogs_.push_back([done = std::move(done)](const json& answer) {
    if (answer.is_string()) return done(std::vector<std::string>{answer.get<std::string>()});
    // Non-string elements are skipped, so ["a", 1] gives {"a"}; an empty array gives an empty
    // list, not a cancel.
    if (answer.is_array()) {
      std::vector<std::string> paths;
      for (const auto& p : answer)
        if (p.is_string()) paths.push_back(p.get<std::string>());
      return done(std::move(paths));
    }
    done(std::nullopt);
  });
  pair_dialogs();
}

void HarnessShell::confirm_dialog(platform::ConfirmOptions, std::function<void(bool)> done) {
  waiting_dialogs_.push_back([done = std::move(done)](const json& answer) {
    // Only a JSON true confirms; "yes" or 1 count as a refusal.
    done(answer.is_boolean() && answer.get<bool>());
  });
  pair_dialogs();
}

json HarnessShell::opened() const {
  std::lock_guard lock(record_mutex_);
  return opened_;
}

json HarnessShell::notifications() const {
  std::lock_guard lock(record_mutex_);
  return notifications_;
}

std::shared_ptr<EventQueue> HarnessShell::subscribe() {
  auto q = std::make_shared<EventQueue>();
  std::lock_guard lock(record_mutex_);
  subscribers_.push_back(q);
  return q;
}

void HarnessShell::unsubscribe(const std::shared_ptr<EventQueue>& queue) {
  std::lock_guard lock(record_mutex_);
  // Removes the pointer without closing the queue, so a thread waiting in take returns only at its
  // timeout.
  std::erase(subscribers_, queue);
}

void HarnessShell::close_subscribers() {
  std::lock_guard lock(record_mutex_);
  // Closing wakes every thread blocked in take at once.
  for (auto& s : subscribers_) s->close();
  subscribers_.clear();
}

bool HarnessShell::has_window(const std::string& label) {
  return label == "main";
}

Status HarnessShell::show_window(const std::string& label) {
  if (!has_window(label)) return failf("window {} not found", label);
  visible_ = true;
  return ok();
}

Status HarnessShell::hide_window(const std::string& label) {
  if (!has_window(label)) return failf("window {} not found", label);
  visible_ = false;
  return ok();
}

Status HarnessShell::focus_window(const std::string& label) {
  if (!has_window(label)) return failf("window {} not found", label);
  // Focus follows visibility: focusing a hidden window leaves it unfocused.
  focused_ = visible_;
  return ok();
}

Status HarnessShell::set_window_title(const std::string& label, const std::string& title) {
  if (!has_window(label)) return failf("window {} not found", label);
  title_ = title;
  return ok();
}

Result<std::string> HarnessShell::window_title(const std::string& label) {
  if (!has_window(label)) return failf("window {} not found", label);
  return title_;
}

Result<bool> HarnessShell::is_window_focused(const std::string& label) {
  if (!has_window(label)) return failf("window {} not found", label);
  return focused_;
}

Result<bool> HarnessShell::is_window_visible(const std::string& label) {
  if (!has_window(label)) return failf("window {} not found", label);
  return visible_;
}

Status HarnessShell::minimize_window(const std::string& label) {
  if (!has_window(label)) return failf("window {} not found", label);
  // Only drops focus; visibility stays as it was.
  focused_ = false;
  return ok();
}

Status HarnessShell::restore_window(const std::string& label) {
  if (!has_window(label)) return failf("window {} not found", label);
  visible_ = true;
  focused_ = true;
  return ok();
}

Status HarnessShell::set_tray_menu(platform::TrayMenu menu) {
  tray_ = std::move(menu);
  return ok();
}

Status HarnessShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(record_mutex_);
  notifications_.push_back(json{{"title", title}, {"body", body}});
  return ok();
}

Result<platform::LaunchedHandler> HarnessShell::open_with_default_handler(
    const std::string& target) {
  std::lock_guard lock(record_mutex_);
  opened_.push_back(target);
  // Nothing is launched; the target is only recorded for opened().
  return platform::LaunchedHandler(ok());
}

void HarnessShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  // One line of data: the dump has no newline.
  std::string text =
      "event: " + event +
      "\ndata: " + payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
      "\n\n";
  std::lock_guard lock(record_mutex_);
  for (auto& s : subscribers_) s->push(text);
}

std::optional<std::filesystem::path> HarnessShell::app_data_dir() {
  return data_dir_;
}

}  // namespace arv::harness
