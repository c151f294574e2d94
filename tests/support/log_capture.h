// Captures log records for the life of the object.
#pragma once

#include <mutex>
#include <vector>

#include "support/log.h"

namespace arv::test {

class LogCapture {
 public:
  LogCapture() {
    // Copies every record under the lock so it can be logged from other threads, and keeps the
    // previous sink so it can be restored later.
    previous_ = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  // Restoring the earlier sink ends the capture and lets captures nest. Copying is deleted because
  // the installed lambda captures this.
  ~LogCapture() { log::set_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, so callers can read it while logging goes on.
  std::vector<log::Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool contains(log::Level level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
      if (r.level == level && r.message == text) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
  log::Sink previous_;
};

}  // namespace arv::test
