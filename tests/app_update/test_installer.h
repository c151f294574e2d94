// A stand-in installer: a small shell script that writes its arguments, one environment value,
// its session and its process id to a report file, and a wait for that report.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fixtures/files.h"

namespace arv::app_update::testing {

inline constexpr const char* kMarkVariable = "ARV_TEST_INSTALLER_MARK";

// The script's bytes; it writes `report` whole (through a rename) when it runs.
inline std::string installer_script(const std::filesystem::path& report,
                                    const std::string& shebang = "#!/bin/sh") {
  return shebang + "\n" +
         "{\n"
         "  for a in \"$@\"; do echo \"arg:$a\"; done\n"
         "  echo \"mark:$" +
         std::string(kMarkVariable) +
         "\"\n"
         "  echo \"session:$(cut -d' ' -f6 /proc/$$/stat) pid:$$\"\n"
         "} > '" +
         report.string() + ".part' && mv '" + report.string() + ".part' '" + report.string() +
         "'\n";
}

// The report's text once the installer has run, or none after `limit`.
inline std::optional<std::string> wait_for_report(
    const std::filesystem::path& report,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(report)) return test::read_file(report);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// What a report of a run with the update arguments, in its own session, looks like.
inline bool ran_as_installer(const std::string& report, const std::string& mark) {
  const auto session = report.find("session:");
  const auto pid = report.find(" pid:");
  if (session == std::string::npos || pid == std::string::npos) return false;
  const std::string sid = report.substr(session + 8, pid - session - 8);
  const std::string own = report.substr(pid + 5, report.find('\n', pid) - pid - 5);
  return report.starts_with("arg:/P\narg:/R\narg:/UPDATE\narg:/ARGS\nmark:" + mark + "\n") &&
         sid == own;
}

}  // namespace arv::app_update::testing
