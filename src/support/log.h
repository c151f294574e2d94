// Logging facade. Records carry a level and the module they come from. Two receivers, each
// optional: the sink (tests capture records there) and the file sink, where the program installs
// its log file once its data folder exists. Any thread; a receiver is called under the
// facade's lock, one record at a time, and must not log itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace arv::log {

enum class Level { Error, Warn, Info };

struct Record {
  Level level;
  std::string target;
  std::string message;
};

using Sink = std::function<void(const Record&)>;

// Replaces the process's sink (empty: none). Returns the previous one.
Sink set_sink(Sink sink);

// Replaces the process's file sink (empty: none). The previous one is dropped.
void set_file_sink(Sink sink);

void write(Level level, std::string_view target, std::string message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}

inline constexpr std::string_view kApp = "arvelune_desktop";

}  // namespace arv::log
