// The update client of one cycle: the manifest check at the channel's address and the download
// of the offered installer, verified with minisign against the update public key before a single
// byte is handed back.
//
// Check: one GET with Accept "application/json" under the request time-out; 204 offers nothing;
// another status outside 2xx, no answer or a body that is not a manifest fails; otherwise the
// decision of offered_update (the platform entry first, then only a higher version).
// Download: the signature is read and its signer and trusted comment checked first, and the
// comment must name the installer of the offered version (its `file:` field carries exactly that
// version between the name's separators); otherwise nothing is fetched. Then one GET with Accept
// "application/octet-stream", no time-out of its own (the caller bounds it). The body streams into
// a private temporary file in the installer folder while it is hashed, never held whole in
// memory; one larger than the cap (announced or as it arrives) is refused. The bytes are then
// verified (the prehashed signature against the stream's digest, a legacy one against the mapped
// file); a status outside 2xx or bytes that do not verify fail, and the temporary file goes.
//
// Threads: the awaitables run on the caller's executor; cancelling the caller abandons the
// request. The body is hashed and written by the HTTP engine thread (a local temporary folder,
// writes gathered in large steps); opening, flushing and verifying the file run on the runtime's
// blocking pool. Failures are texts for the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_update/installer.h"
#include "app_update/manifest.h"
#include "app_update/semver.h"
#include "support/result.h"

namespace arv::runtime {
class Runtime;
}

namespace arv::app_update {

inline constexpr std::chrono::seconds kUpdateRequestTimeout{600};

// An aggregate: build it in a named variable, never inside a co_await expression.
struct UpdateClientSettings {
  std::string manifest_url;
  std::string public_key;  // Base64 of a minisign public key file
  SemVer running;
  std::chrono::milliseconds request_timeout = kUpdateRequestTimeout;
  std::filesystem::path ca_file;  // trusted besides the system's (tests)
  std::uint64_t max_installer_bytes = kInstallerCap;
};

// Whether a signature's trusted comment names the installer of `version`: its `file:` field holds
// a name one of whose pieces between separators ('_' and blanks) is exactly `version`. Fails with
// the reason otherwise.
Status check_signed_for_version(std::string_view trusted_comment, std::string_view version);

class UpdateClient {
 public:
  // Fails with the client's text when the manifest address is not one it may ask.
  static Result<UpdateClient> build(UpdateClientSettings settings);

  boost::asio::awaitable<Result<std::optional<OfferedUpdate>>> check() const;
  // The installer, downloaded into `folder` (a prepared installer folder) and verified, still
  // under its temporary name.
  boost::asio::awaitable<Result<std::shared_ptr<PendingInstaller>>> download(
      OfferedUpdate update, runtime::Runtime& runtime, std::filesystem::path folder) const;

 private:
  explicit UpdateClient(UpdateClientSettings settings) : settings_(std::move(settings)) {}
  UpdateClientSettings settings_;
};

}  // namespace arv::app_update
