/*
 * Turns the build settings into the program's configuration. parse_semantic_version splits a
 * version text into its numeric and suffix parts, and build_app_config runs it on the build's
 * version, then fills the identity, policy and updater fields and keeps a pointer to the caller's
 * asset table.
 */
#include "config/app_config.h"

#include <charconv>

#include <arvelune/build_config.h>

#include "config/policy.h"

namespace arv::config {
namespace {

// Leading zeros are rejected, so "07" fails and "0" passes. from_chars must consume the whole
// text, so "1a" fails, and a value beyond unsigned's range fails through the error code.
bool parse_number(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build suffix is cut first, at the first '+', so a '-' inside it stays in build:
  // "1.2.3-rc.1+exp-2" gives build "exp-2", then pre_release "rc.1" and core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (v.build.empty()) return failf("invalid version {}", text);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (v.pre_release.empty()) return failf("invalid version {}", text);
    core = core.substr(0, dash);
  }
  auto dot1 = core.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || !parse_number(core.substr(0, dot1), v.major) ||
      !parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
      !parse_number(core.substr(dot2 + 1), v.patch))
    return failf("invalid version {}", text);
  return v;
}

Result<AppConfig> build_app_config(const AssetTable& assets) {
  auto version = parse_semantic_version(build::kVersion);
  if (!version) return fail(version.error());
  if (build::kAppIdentifier.empty()) return fail("the application identifier is empty");
  AppConfig c;
  c.package = {std::string(kProductTitle), *version, "Arvelune",
               "Arvelune Desktop - Self-Fulfillment Batch Downloader", "arvelune-desktop"};
  c.identifier = std::string(build::kAppIdentifier);
  // Fixed at build time from the production origin: every allow-listed HTTPS base address shares
  // its domain, and the page makes no request of its own anyway.
  c.content_security_policy = configured_policy(build::kProductionApiUrl, build::kObjectStoreHost);
  c.updater.endpoints = {std::string(build::kUpdateEndpoint)};
  c.updater.pubkey = std::string(build::kUpdatePublicKey);
  // Only a pointer is kept, so the table must stay alive as long as the configuration is read.
  c.assets = &assets;
  return c;
}

}  // namespace arv::config
