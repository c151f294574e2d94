// Hand-over to a new version: the verified installer saved to the user's temporary folder, then
// started with the installer's update arguments, after which the program ends at once so that
// the installer can replace it.
//
// The temporary folder is shared with other users, so the installer folder is made private
// (0700, ours, never a link) and the file is written under a temporary name beside its target and
// renamed into place: it is never written through a link planted at its name nor over a file that
// someone else owns. Just before the start, the saved bytes are read back and compared with the
// verified ones; an installer that differs is not started.
//
// Threads: blocking calls on the caller's thread (a blocking-pool worker). run_installer ends the
// process from that thread. Failures are texts "{path}: {message}" for the save and
// "installer did not start: {message}" for the start; nothing here logs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::platform {
class Shell;
}

namespace arv::app_update {

inline constexpr std::string_view kInstallerFolderName = "ArveluneDesktopUpdate";
// The installer's update arguments, in this order; nothing follows "/ARGS".
inline constexpr const char* kInstallerArguments[] = {"/P", "/R", "/UPDATE", "/ARGS"};

// "Arvelune.Desktop_{version}_x64-setup.exe"; the version is a checked semantic version.
std::string installer_file_name(std::string_view version);

// The user's temporary folder joined with kInstallerFolderName.
std::filesystem::path default_installer_folder();

// Saves `bytes` as the installer of `version` in `folder` (created with its parents when
// missing), replacing an earlier file of the same name. Answers the file's full path.
Result<std::filesystem::path> save_installer(std::string_view version, std::string_view bytes,
                                             const std::filesystem::path& folder);

// What happens once the installer has started. The program's: the shell cleans up, then the
// process ends with exit code 0, no other code running. Tests pass one that records and returns.
using AfterInstallerStart = std::function<void(platform::Shell&)>;
[[noreturn]] void end_process_for_installer(platform::Shell& shell);

// Starts `installer` (after checking that it still holds exactly `verified_bytes`) as a new,
// detached process in its own session, with kInstallerArguments, the program's environment and
// current folder, then runs `after_start`. Answers only when the installer did not start, or when
// `after_start` returns (tests).
Status run_installer(platform::Shell& shell, const std::filesystem::path& installer,
                     std::string_view verified_bytes,
                     const AfterInstallerStart& after_start = end_process_for_installer);

}  // namespace arv::app_update
