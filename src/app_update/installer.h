// Hand-over to a new version: the installer's folder, the installer downloaded into it under a
// temporary name and given its own name once verified, then started with the installer's update
// arguments, after which the program ends at once so that the installer can replace it.
//
// The temporary folder is shared with other users, so the installer folder is private (0700,
// ours, never a link). When someone else owns the folder of that name, a private folder of our own
// beside it serves instead ("{name}-{uid}", or a fresh unique one when that one is taken too): an
// update is never blocked for good by a folder another user made first. The file is written under
// a fixed temporary name beside its target (one left by a crash is replaced, never piled up) and
// renamed into place: never written through a link planted at its name nor over a file that
// someone else owns.
//
// Just before the start the installer is opened without following links and its bytes are checked
// against the verified ones (size and BLAKE2b-512); the process is then started from that open
// file itself, so the checked bytes are the ones that run even when the name changes meanwhile.
//
// Threads: blocking calls on the caller's thread (a blocking-pool worker). A PendingInstaller is
// used by one thread at a time. run_installer ends the process from its thread. Failures are texts
// "{path}: {message}" for the folder and the save and "installer did not start: {message}" for
// the start; nothing here logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

#include "app_update/minisign.h"
#include "platform/files.h"
#include "support/result.h"

namespace arv::platform {
class Shell;
}

namespace arv::app_update {

inline constexpr std::string_view kInstallerFolderName = "ArveluneDesktopUpdate";
// The installer's update arguments, in this order; nothing follows "/ARGS".
inline constexpr const char* kInstallerArguments[] = {"/P", "/R", "/UPDATE", "/ARGS"};
// Installers larger than this are refused: no release comes near it.
inline constexpr std::uint64_t kInstallerCap = 512ull * 1024 * 1024;

// "Arvelune.Desktop_{version}_x64-setup.exe"; the version is a checked semantic version.
std::string installer_file_name(std::string_view version);

// The user's temporary folder joined with kInstallerFolderName.
std::filesystem::path default_installer_folder();

// The folder the installer goes to: `folder` (created with its parents when missing) when it is a
// real folder owned by `owner` (closed to others when it was not), else a private folder of
// `owner` beside it. Answers that folder.
Result<std::filesystem::path> prepare_installer_folder(const std::filesystem::path& folder,
                                                       ::uid_t owner = ::geteuid());

// What the checked bytes of an installer were: their size and BLAKE2b-512 digest.
struct InstallerFingerprint {
  std::uint64_t size = 0;
  MinisignDigest digest{};
  friend bool operator==(const InstallerFingerprint&, const InstallerFingerprint&) = default;
};
InstallerFingerprint fingerprint_of(std::string_view bytes);

// An installer on its way in: a private temporary file in the installer folder (removed unless
// saved), written in pieces, its fingerprint taken on the way.
class PendingInstaller {
 public:
  // Creates the temporary file of `version`'s installer in `folder` (a prepared one), replacing
  // one left there before.
  static Result<PendingInstaller> create(const std::filesystem::path& folder, std::string version);

  const std::string& version() const { return version_; }
  const std::filesystem::path& temp_path() const { return file_.path(); }
  // Bytes written so far; the fingerprint once finished.
  std::uint64_t size() const { return size_; }
  const InstallerFingerprint& fingerprint() const { return fingerprint_; }

  // Appends `piece` (gathered, written in large steps) and hashes it.
  Status write(std::span<const char> piece);
  // Writes what is gathered, flushes the bytes to the disk and fixes the fingerprint.
  Status finish();
  // After finish(): the file's bytes read back whole through a read-only mapping, for a check
  // that needs them at once (a legacy signature). `check` sees them while they are mapped.
  Status with_mapped_bytes(const std::function<Status(std::string_view)>& check) const;

  // Gives the file its own name, installer_file_name(version) in its folder, replacing an earlier
  // file of that name (not one of another user). Answers its full path.
  Result<std::filesystem::path> save();

 private:
  PendingInstaller(std::string version, platform::TempFile file)
      : version_(std::move(version)), file_(std::move(file)) {}
  Status flush_gathered();

  std::string version_;
  platform::TempFile file_;
  std::string gathered_;
  std::uint64_t size_ = 0;
  MinisignHasher hasher_;
  InstallerFingerprint fingerprint_;
};

// Saves `bytes` as the installer of `version` in `folder` (prepared as above): the whole hand-over
// in one call, for installers held in memory. Answers the file's full path.
Result<std::filesystem::path> save_installer(std::string_view version, std::string_view bytes,
                                             const std::filesystem::path& folder);

// What happens once the installer has started. The program's: the shell cleans up, then the
// process ends with exit code 0, no other code running. Tests pass one that records and returns.
using AfterInstallerStart = std::function<void(platform::Shell&)>;
[[noreturn]] void end_process_for_installer(platform::Shell& shell);

// Opens `installer` without following links, checks that it is a regular file of this user
// holding exactly the bytes of `verified`, and starts that open file (not its name) as a new,
// detached process in its own session, with kInstallerArguments, the program's environment and
// current folder; then runs `after_start`. `after_check` (tests) runs between the check and the
// start. Answers only when the installer did not start, or when `after_start` returns (tests).
Status run_installer(platform::Shell& shell, const std::filesystem::path& installer,
                     const InstallerFingerprint& verified,
                     const AfterInstallerStart& after_start = end_process_for_installer,
                     const std::function<void()>& after_check = {});

}  // namespace arv::app_update
