// The program's log file: records go to "arvelune.log" in the data folder so that a studio can
// send the cause of a failure to support. The file is bounded: past `max_bytes` it moves to
// "arvelune.log.1" (older ones shift up, the oldest past `keep_old` is removed) and a new one
// starts. Files are readable by the user only.
//
// What must never reach a log is removed from each record first (scrub_log_text): the query of
// any address (presigned signatures, sign-in codes), bearer and JWT-shaped tokens, and the
// values of token and code parameters. Each record is one line; line breaks and other control
// characters in it are escaped, so a name from the service cannot forge a line.
//
// Threads: write() may be called from any thread and never waits for the disk: records go to a
// bounded queue that a writer thread of the object drains (when the queue is full, records are
// dropped and their number written later). Failures: open() answers the system's text; write
// failures later are dropped (there is nowhere left to report them).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "support/log.h"
#include "support/result.h"

namespace arv::platform {

inline constexpr std::string_view kLogFileName = "arvelune.log";

struct LogFileOptions {
  std::uint64_t max_bytes = 1 << 20;  // one file's size before it is rotated
  int keep_old = 2;                   // rotated files kept besides the current one
  std::size_t max_queued = 1024;      // records waiting for the writer
};

class LogFile {
 public:
  static Result<std::shared_ptr<LogFile>> open(const std::filesystem::path& folder,
                                               LogFileOptions options = {});
  ~LogFile();  // writes what is queued, then ends the writer
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void write(const log::Record& record);
  // Waits until every record queued so far is written.
  void flush();

 private:
  LogFile(std::filesystem::path folder, LogFileOptions options, UniqueFd fd, std::uint64_t size);
  void run();
  void append(const std::string& line);
  void rotate();
  std::filesystem::path path(int generation) const;

  const std::filesystem::path folder_;
  const LogFileOptions options_;
  UniqueFd fd_;         // writer thread only (after construction)
  std::uint64_t size_;  // writer thread only

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  std::uint64_t queued_total_ = 0, written_total_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// `text` without what a log must never hold (see the top of this file).
std::string scrub_log_text(std::string_view text);

// One line of the file: "{RFC 3339 time} {ERROR|WARN|INFO} {target}: {message}\n", the message
// scrubbed and escaped.
std::string log_line(const log::Record& record, std::string_view time);

}  // namespace arv::platform
