// The update manifest: the JSON document at the channel's address, and the decision that the
// update check takes on it. The installer entry for this platform is resolved before the versions
// are compared, so a manifest without one fails even when its version is not newer. Only a
// version of higher rank than the running one is offered: never a downgrade, never the same
// version again. The manifest is unsigned, so its version is taken only as a valid semantic
// version (ASCII letters, digits and ".+-"), safe to place in a file name.
//
// Pure functions; failures are texts for the log.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/semver.h"
#include "support/result.h"

namespace arv::app_update {

// The platform keys of this program's installer, in the order in which they are tried.
inline constexpr std::string_view kPlatformKeys[] = {"windows-x86_64-nsis", "windows-x86_64"};

struct InstallerEntry {
  std::string url;        // absolute address of the installer
  std::string signature;  // Base64 of the minisign signature file
};

struct UpdateManifest {
  SemVer version;  // from `version` or `name`, leading letters "v" dropped
  std::optional<std::string> notes;
  std::optional<std::chrono::system_clock::time_point> pub_date;
  // `platforms` by platform key; none when the key is absent (or null).
  std::optional<std::map<std::string, InstallerEntry, std::less<>>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// An update the check offers: both versions in the normal text form of a semantic version, and
// the installer entry for this platform.
struct OfferedUpdate {
  std::string version;
  std::string current_version;
  std::string url;
  std::string signature;
};

// Reads a manifest body. Refuses text that is not one JSON object (duplicate keys included), a
// missing version, both `version` and `name`, a version that is no semantic version, a `pub_date`
// that is no RFC 3339 date-time, a `platforms` entry without `url` or `signature`, and a `url`
// that is not absolute. Other keys are ignored.
Result<UpdateManifest> parse_update_manifest(std::string_view body);

// The installer entry for this platform: the first of kPlatformKeys that `platforms` holds, or,
// without `platforms`, the top-level `url` and `signature` (both then required).
Result<InstallerEntry> installer_entry(const UpdateManifest& manifest);

// The check's decision on a manifest body: the offered update when the manifest reads, has an
// entry for this platform and its version ranks above `running`; none when it does not rank
// above; a failure when the body or the entry is not as required.
Result<std::optional<OfferedUpdate>> offered_update(std::string_view body, const SemVer& running);

}  // namespace arv::app_update
