/*
 * Turns log records into single scrubbed, escaped lines and appends them to a size-bounded,
 * rotated file. write() formats a line on the caller's thread and queues it under mutex_. The
 * writer thread in run() swaps out the whole queue, releases the lock and appends each line,
 * rotating before a line would push a non-empty file past max_bytes. queued_total_ and
 * written_total_ let flush() wait for a snapshot, and the destructor joins only after run() has
 * drained the queue and the drop count.
 */
#include "platform/log_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "net/redact.h"
#include "support/ascii.h"
#include "support/time.h"

namespace arv::platform {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Where an address or a value in a sentence ends.
bool ends_word(char c) {
  switch (c) {
    case ' ':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '`':
      return true;
    default:
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  }
}

bool is_token_char(char c) {
  return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' ||
         c == '=';
}

std::size_t word_end(std::string_view text, std::size_t from) {
  while (from < text.size() && !ends_word(text[from])) ++from;
  return from;
}

// Parameters whose value is a secret wherever they appear: in a query written without its
// address, or as a JSON member.
constexpr std::array<std::string_view, 6> kSecretKeys = {
    "access_token", "refresh_token", "id_token", "code_verifier", "code", "token"};

// The secret key that starts at `at`, followed by '=' or by '"' and ':' (JSON), if any.
std::optional<std::string_view> secret_key_at(std::string_view text, std::size_t at) {
  // A key must start a word: in "barcode=5" the 'r' before "code" rejects the match, as does the
  // '_' in "my_token=".
  if (at > 0 && (is_alnum(text[at - 1]) || text[at - 1] == '_')) return std::nullopt;
  for (std::string_view key : kSecretKeys) {
    if (text.substr(at, key.size()) != key) continue;
    const std::size_t after = at + key.size();
    if (after < text.size() && (text[after] == '=' || text[after] == '"')) return key;
  }
  return std::nullopt;
}

}  // namespace

std::string scrub_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // An address or a path with a query: the query (signatures, codes) and fragment go.
    if ((c == '?' || c == '#') && i > 0 && !ends_word(text[i - 1])) {
      std::size_t start = i;
      while (start > 0 && !ends_word(text[start - 1])) --start;
      const std::string_view word = text.substr(start, i - start);
      if (word.find('/') != std::string_view::npos) {
        i = word_end(text, i);
        continue;
      }
    }
    // "Bearer {token}".
    if ((c == 'B' || c == 'b') && ascii_istarts_with(text.substr(i), "bearer ") &&
        (i == 0 || !is_alnum(text[i - 1]))) {
      // The prefix is matched in any case and copied as written, so "Bearer abc.def" becomes
      // "Bearer [redacted]"; with no token character after it, nothing is replaced.
      out.append(text.substr(i, 7));
      i += 7;
      if (i < text.size() && is_token_char(text[i])) {
        out += "[redacted]";
        while (i < text.size() && is_token_char(text[i])) ++i;
      }
      continue;
    }
    // A JWT: "eyJ" (the encoded '{"') and two more dot-separated parts.
    if (c == 'e' && text.substr(i, 3) == "eyJ" && (i == 0 || !is_token_char(text[i - 1]))) {
      std::size_t end = i;
      int dots = 0;
      while (end < text.size() &&
             (is_alnum(text[end]) || text[end] == '-' || text[end] == '_' || text[end] == '.')) {
        if (text[end] == '.') ++dots;
        ++end;
      }
      // With fewer than two dots the run falls through to the later checks, so "eyJhb.c" is kept
      // while "eyJa.b.c" becomes "[token]".
      if (dots >= 2) {
        out += "[token]";
        i = end;
        continue;
      }
    }
    // key=value and "key":"value" for secret keys.
    if (auto key = secret_key_at(text, i)) {
      std::size_t at = i + key->size();
      out.append(*key);
      // secret_key_at answers only keys followed by '=' or '"', so text[at] is in range.
      // "code=123&x=1" becomes "code=[redacted]&x=1": the value stops at '&' or a word end.
      if (text[at] == '=') {
        out += "=[redacted]";
        ++at;
        while (at < text.size() && text[at] != '&' && !ends_word(text[at])) ++at;
        i = at;
        continue;
      }
      // JSON: '"' ':' (blanks) '"' value '"'.
      std::size_t colon = at + 1;
      while (colon < text.size() && text[colon] == ' ') ++colon;
      if (colon < text.size() && text[colon] == ':') {
        std::size_t open = colon + 1;
        while (open < text.size() && text[open] == ' ') ++open;
        if (open < text.size() && text[open] == '"') {
          std::size_t close = open + 1;
          while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
          // For "\"token\": \"abc\"", i lands on the value's closing quote, which is copied next,
          // giving "\"token\":\"[redacted]\""; the min keeps i in range when the scan steps past
          // the end.
          out += "\":\"[redacted]";
          i = std::min(close, text.size());
          continue;
        }
      }
      // Not a JSON member: the key's quote at `at` is copied next as ordinary text.
      i = at;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string log_line(const log::Record& record, std::string_view time) {
  std::string_view level = "INFO";
  if (record.level == log::Level::Error) level = "ERROR";
  if (record.level == log::Level::Warn) level = "WARN";
  std::string line = fmt::format("{} {} {}: ", time, level, record.target);
  // Bytes are read unsigned, so UTF-8 bytes from 0x80 up pass through, while a tab becomes "\x09"
  // and a line break "\n", keeping one record on one line.
  for (unsigned char c : scrub_log_text(record.message)) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      line += fmt::format("\\x{:02x}", c);
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  line.push_back('\n');
  return line;
}

Result<std::shared_ptr<LogFile>> LogFile::open(const std::filesystem::path& folder,
                                               LogFileOptions options) {
  const auto path = folder / std::string(kLogFileName);
  // O_NOFOLLOW refuses a log name that is a symbolic link, and 0600 makes a new file readable by
  // the user only.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failf("cannot open the log file {}: {}", path.string(), error_text(errno));
  struct stat st {};
  // The existing size seeds size_, so a file left large by an earlier run rotates at its first
  // append.
  if (::fstat(fd.get(), &st) != 0) return fail(error_text(errno));
  return std::shared_ptr<LogFile>(
      new LogFile(folder, options, std::move(fd), static_cast<std::uint64_t>(st.st_size)));
}

LogFile::LogFile(std::filesystem::path folder, LogFileOptions options, UniqueFd fd,
                 std::uint64_t size)
    : folder_(std::move(folder)), options_(options), fd_(std::move(fd)), size_(size) {
  // Started in the body, after every member is initialised, since run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

// run() returns only once the queue is empty and no drop count is pending, so joining here writes
// everything already queued.
LogFile::~LogFile() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LogFile::write(const log::Record& record) {
  std::string line = log_line(record, now_rfc3339());
  {
    std::lock_guard lock(mutex_);
    // A full queue refuses the record instead of blocking; queued_total_ counts accepted records
    // only, so flush() never waits for a dropped one.
    if (queue_.size() >= options_.max_queued) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    ++queued_total_;
  }
  cv_.notify_all();
}

void LogFile::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_total_;
  cv_.wait(lock, [&] { return written_total_ >= target || !thread_.joinable(); });
}

void LogFile::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A pending drop count alone wakes the writer, so the warning is written even with nothing
    // queued.
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty() || dropped_ > 0; });
    if (queue_.empty() && dropped_ == 0 && stopping_) return;
    std::deque<std::string> batch;
    batch.swap(queue_);
    const std::size_t dropped = std::exchange(dropped_, 0);
    // The lock is released during disk writes, so write() callers fill a fresh queue_ meanwhile.
    lock.unlock();
    if (dropped > 0)
      append(log_line({log::Level::Warn, std::string(log::kApp),
                       fmt::format("{} log record(s) dropped: the log file fell behind", dropped)},
                      now_rfc3339()));
    for (const auto& line : batch) append(line);
    lock.lock();
    // Only batch lines count: the drop warning never entered queued_total_, and counting it would
    // let flush() return early.
    written_total_ += batch.size();
    cv_.notify_all();
  }
}

void LogFile::append(const std::string& line) {
  // The size_ > 0 test sends a line longer than max_bytes into a fresh empty file without rotating
  // again. A failed write leaves size_ unchanged.
  if (size_ > 0 && size_ + line.size() > options_.max_bytes) rotate();
  if (!fd_) return;
  if (write_all(fd_.get(), line)) size_ += line.size();
}

std::filesystem::path LogFile::path(int generation) const {
  std::string name(kLogFileName);
  if (generation > 0) name += "." + std::to_string(generation);
  return folder_ / name;
}

// With keep_old 2: the descriptor closes, ".2" is removed, ".1" renamed to ".2", the current file
// to ".1", and a new current file opened. With keep_old 0 the current file is just removed. Errors
// are ignored through ec.
void LogFile::rotate() {
  fd_.reset();
  std::error_code ec;
  std::filesystem::remove(path(options_.keep_old), ec);
  for (int g = options_.keep_old; g > 0; --g) std::filesystem::rename(path(g - 1), path(g), ec);
  if (options_.keep_old == 0) std::filesystem::remove(path(0), ec);
  fd_.reset(::open(path(0).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  size_ = 0;
}

}  // namespace arv::platform
