// Logging facade. Records carry a level and the module they come from. The program installs no
// sink, so by default nothing is written; tests install a capturing sink.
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
