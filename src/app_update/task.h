// The update task: a background loop that keeps the installed program current. Each cycle reads
// the update channel, checks the channel's manifest, skips a version whose installer was already
// started twice, downloads and verifies the installer, waits until the program is idle (telling
// the page that an update is waiting), counts down, closes the update gate, saves the installer,
// commits, records the attempt and starts the installer, which ends the program. A failed cycle
// is logged and the next one follows after the pause. Postponing stops all of it until the next
// launch.
//
// Threads: one coroutine on the runtime's orchestration thread; the attempts file, the installer
// save and the installer start run on the blocking pool. It holds no lock across a wait and
// reads the postponed flag without a lock. Every time constant is a setting (the product's
// values by default) so that tests and the harness can shrink them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "app_update/gate.h"
#include "app_update/installer.h"
#include "app_update/state.h"
#include "platform/app_handle.h"

namespace arv::app_update {

inline constexpr const char* kUpdateChannelVariable = "ARVELUNE_UPDATE_CHANNEL";
// Installer starts of one version after which that version is no longer tried.
inline constexpr std::uint32_t kMaxInstallerStarts = 2;

struct UpdateTimings {
  std::chrono::milliseconds first_wait{10'000};
  std::chrono::milliseconds pause{21'600'000};  // after a failed or quiet cycle
  std::chrono::milliseconds check_limit{180'000};
  std::chrono::milliseconds request_timeout{600'000};
  std::chrono::milliseconds download_limit{900'000};
  std::chrono::milliseconds busy_step{30'000};
  std::chrono::milliseconds idle_wait_limit{21'600'000};  // counted from the end of the download
  std::chrono::milliseconds countdown{15'000};

  // Every value multiplied by `factor` (> 0), at least 1 ms.
  UpdateTimings scaled(double factor) const;
};

struct UpdateTaskSettings {
  // The manifest addresses of the stable and the test channel.
  std::string stable_manifest_url;
  std::string test_manifest_url;
  std::string public_key;       // Base64 of a minisign public key file
  std::string running_version;  // a semantic version
  UpdateTimings timings;
  std::filesystem::path installer_folder = default_installer_folder();
  // Who must own the installer folder; another owner's folder is passed over for one of ours.
  ::uid_t installer_folder_owner = ::geteuid();
  std::uint64_t max_installer_bytes = kInstallerCap;
  std::filesystem::path ca_file;  // trusted besides the system's (tests)
  AfterInstallerStart after_installer_start = end_process_for_installer;
  std::function<std::chrono::system_clock::time_point()> system_clock = [] {
    return std::chrono::system_clock::now();
  };
  UpdateStateStore* state = &update_state_store();
  UpdateGate* gate = &update_gate();
};

// The build's settings: its manifest addresses, public key and version.
UpdateTaskSettings build_update_settings();

// The manifest address for a value of the channel variable: the test one for exactly "test".
const std::string& manifest_url_for_channel(const UpdateTaskSettings& settings,
                                            const char* channel);

enum class CycleEnd {
  failed,     // logged, "idle" published: pause
  quiet,      // nothing offered, attempt limit, postponed, commit refused: pause
  gave_up,    // the program stayed busy too long: "idle" published, next cycle at once
  installed,  // the installer started (only seen when after_installer_start returns)
};

// One cycle, from reading the channel to the installer start; failures are logged here.
boost::asio::awaitable<CycleEnd> run_update_cycle(AppHandle app, UpdateTaskSettings settings);

// The task: the first wait, then cycles and pauses until the process ends (or, in tests, until
// an installer started).
boost::asio::awaitable<void> run_auto_update_loop(AppHandle app, UpdateTaskSettings settings);

}  // namespace arv::app_update
