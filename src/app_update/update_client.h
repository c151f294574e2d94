// The update client of one cycle: the manifest check at the channel's address and the download
// of the offered installer, verified with minisign against the update public key before a single
// byte is handed back.
//
// Check: one GET with Accept "application/json" under the request time-out; 204 offers nothing;
// another status outside 2xx, no answer or a body that is not a manifest fails; otherwise the
// decision of offered_update (the platform entry first, then only a higher version).
// Download: one GET with Accept "application/octet-stream", no time-out of its own (the caller
// bounds it); a status outside 2xx or bytes that do not verify fail.
//
// Threads: the awaitables run on the caller's executor; cancelling the caller abandons the
// request. Failures are texts for the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_update/manifest.h"
#include "app_update/semver.h"
#include "support/result.h"

namespace arv::app_update {

inline constexpr std::chrono::seconds kUpdateRequestTimeout{600};

// An aggregate: build it in a named variable, never inside a co_await expression.
struct UpdateClientSettings {
  std::string manifest_url;
  std::string public_key;  // Base64 of a minisign public key file
  SemVer running;
  std::chrono::milliseconds request_timeout = kUpdateRequestTimeout;
  std::filesystem::path ca_file;  // trusted besides the system's (tests)
};

class UpdateClient {
 public:
  // Fails with the client's text when the manifest address is not one it may ask.
  static Result<UpdateClient> build(UpdateClientSettings settings);

  boost::asio::awaitable<Result<std::optional<OfferedUpdate>>> check() const;
  // The installer's bytes, only once they verified.
  boost::asio::awaitable<Result<std::string>> download(OfferedUpdate update) const;

 private:
  explicit UpdateClient(UpdateClientSettings settings) : settings_(std::move(settings)) {}
  UpdateClientSettings settings_;
};

}  // namespace arv::app_update
