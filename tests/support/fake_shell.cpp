/*
 * Implements the display-less shell by guarding all state with the single `mutex_`; only
 * has_window, which reads no state, skips it. The set-up methods fill answer queues and switches,
 * the platform::Shell overrides consume those queues and append to the recorded vectors, and the
 * accessors return copies. post_to_main queues tasks and signals `tasks_changed_`, which
 * run_main_tasks and run_main_until drain on their calling thread. Dialog callbacks, confirm
 * callbacks and main-thread tasks are invoked only after the lock is released, so they may call
 * back into the shell without deadlocking on the non-recursive mutex.
 */
#include "support/fake_shell.h"

#include <thread>

namespace arv::test {

void FakeShell::queue_dialog_answer(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  // `drop` false with `paths` nullopt is the "cancelled" answer; with a vector it is the chosen
  // paths.
  dialog_answers_.push_back({std::move(paths), false});
}

void FakeShell::queue_dialog_drop() {
  std::lock_guard lock(mutex_);
  // `paths` is ignored for a dropped answer: open_dialog returns before looking at it.
  dialog_answers_.push_back({std::nullopt, true});
}

void FakeShell::queue_confirm_answer(bool answer) {
  std::lock_guard lock(mutex_);
  // Answers are consumed first in, first out; once the queue is empty, confirm_dialog answers
  // false.
  confirm_answers_.push_back(answer);
}

void FakeShell::set_open_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Stays in effect for every later open_with_default_handler call until reset with nullopt.
  open_failure_ = std::move(error);
}

void FakeShell::set_app_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  app_data_dir_ = std::move(dir);
}

void FakeShell::set_inline_main(bool on) {
  std::lock_guard lock(mutex_);
  // Affects only later post_to_main calls; tasks already queued wait until they are pumped.
  inline_main_ = on;
}

std::size_t FakeShell::run_main_tasks() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // Returns only when the queue is empty at the moment of the check, so a task that re-posts
      // itself on each run keeps this loop going.
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();  // outside the lock: a task may post more tasks or call back into the shell
    ++ran;
  }
}

bool FakeShell::run_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The deadline is fixed once; `done` is tested after every drain and before the deadline check,
  // so a condition made true by the last drain still counts even when `limit` is zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    run_main_tasks();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake on a new task, and now and then to test `done` again: the answer may come from a
    // thread that posts nothing.
    tasks_changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !tasks_.empty(); });
  }
}

std::vector<FakeShell::Notification> FakeShell::notifications() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller keeps a stable snapshot while other threads append.
  return notifications_;
}

std::vector<std::string> FakeShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeShell::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}

std::vector<platform::OpenDialogOptions> FakeShell::dialogs_opened() const {
  std::lock_guard lock(mutex_);
  return dialogs_opened_;
}

std::optional<platform::TrayMenu> FakeShell::tray_menu() const {
  std::lock_guard lock(mutex_);
  return tray_menu_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::optional<std::thread::id> FakeShell::last_ui_thread() const {
  std::lock_guard lock(mutex_);
  return last_ui_thread_;
}

bool FakeShell::has_window(const std::string& label) {
  // Only the "main" label is known; there is no state to read, hence no lock.
  return label == "main";
}

Status FakeShell::show_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  // All four window methods append to the same list, so its order is the order of calls across
  // them; each always succeeds.
  window_calls_.push_back("show " + label);
  return ok();
}

Status FakeShell::hide_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back("hide " + label);
  return ok();
}

Status FakeShell::focus_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back("focus " + label);
  return ok();
}

Status FakeShell::set_window_title(const std::string& label, const std::string& title) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back("title " + label + ": " + title);
  return ok();
}

Status FakeShell::set_tray_menu(platform::TrayMenu menu) {
  std::lock_guard lock(mutex_);
  tray_menu_ = std::move(menu);
  return ok();
}

Status FakeShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body});
  return ok();
}

void FakeShell::open_dialog(platform::OpenDialogOptions options,
                            std::function<void(std::optional<std::vector<std::string>>)> done) {
  // Default-constructed: no paths and no drop, which is what an empty queue leaves in place.
  DialogAnswer answer;
  {
    std::lock_guard lock(mutex_);
    dialogs_opened_.push_back(std::move(options));
    // Recorded before the answer is chosen, so it is set for dropped answers too.
    last_ui_thread_ = std::this_thread::get_id();
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }  // an empty queue answers "cancelled"
  }
  if (answer.drop) return;  // `done` is destroyed here without being called
  done(std::move(answer.paths));
}

// The options are ignored; nothing about a confirm call is recorded.
void FakeShell::confirm_dialog(platform::ConfirmOptions, std::function<void(bool)> done) {
  bool answer = false;
  {
    std::lock_guard lock(mutex_);
    if (!confirm_answers_.empty()) {
      answer = confirm_answers_.front();
      confirm_answers_.pop_front();
    }
  }
  done(answer);
}

Status FakeShell::open_with_default_handler(const std::string& target) {
  std::lock_guard lock(mutex_);
  last_ui_thread_ = std::this_thread::get_id();
  // The thread is recorded even for a failing call, but the target only enters `opened_` on
  // success.
  if (open_failure_) return fail(*open_failure_);
  opened_.push_back(target);
  return ok();
}

// `payload` is stored as ordered_json, keeping its key order for comparisons.
void FakeShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({event, payload});
}

void FakeShell::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!inline_main_) {
      tasks_.push_back(std::move(task));
      // Wakes run_main_until, which waits on this condition variable between drains.
      tasks_changed_.notify_all();
      return;
    }
  }
  // The inline path runs the task on the posting thread after the lock is released, never queueing
  // it.
  task();
}

void FakeShell::exit(int code) {
  std::lock_guard lock(mutex_);
  // Only records the code; a later call overwrites it and nothing stops running.
  exit_code_ = code;
}

std::optional<std::filesystem::path> FakeShell::app_data_dir() {
  std::lock_guard lock(mutex_);
  return app_data_dir_;
}

}  // namespace arv::test
