/*
 * Turns a manifest body into an UpdateManifest and then into the update decision. read_manifest
 * parses the body strictly, requires one object and reads each key through a small reader that
 * answers a failure text, which the caller prefixes with the key name so an error points at its
 * place. parse_update_manifest adds the common prefix, installer_entry picks the installer for
 * this platform, and offered_update runs both in that order before it compares versions, so a
 * malformed or entry-less manifest fails even when it offers nothing new.
 */
#include "app_update/manifest.h"

#include <fmt/format.h>

#include "net/http_client.h"
#include "support/json.h"
#include "support/time.h"

namespace arv::app_update {
namespace {

using Json = json::json;

// The type name that expect_object puts into its failure text when the body is not an object.
constexpr std::string_view kManifest = "struct UpdateManifest";

// Reads a JSON string and keeps it only when net::check_absolute_url accepts it; the refused text
// is quoted in the failure so its exact value shows in the log.
Result<std::string> absolute_url(const Json& value) {
  auto text = json::read<std::string>(value);
  if (!text) return text;
  if (auto checked = net::check_absolute_url(*text); !checked)
    return failf("{}: {}", json::quote(*text), checked.error());
  return text;
}

Result<InstallerEntry> read_entry(const Json& value) {
  if (auto object = json::expect_object(value, "struct PlatformEntry"); !object)
    return fail(std::move(object.error()));
  // A missing or relative url fails here, before the signature is looked at; read_platforms puts
  // the platform key in front of the error.
  auto url = json::field_with(value, "url", absolute_url);
  if (!url) return failf("url: {}", url.error());
  auto signature = json::field<std::string>(value, "signature");
  if (!signature) return fail(std::move(signature.error()));
  return InstallerEntry{std::move(*url), std::move(*signature)};
}

// std::less<> lets installer_entry look keys up by string_view without building a string. The
// first entry that fails stops the read, so a bad url ends up reported as "platforms:
// windows-x86_64: url: ...".
Result<std::map<std::string, InstallerEntry, std::less<>>> read_platforms(const Json& value) {
  if (auto object = json::expect_object(value, "a map"); !object)
    return fail(std::move(object.error()));
  std::map<std::string, InstallerEntry, std::less<>> out;
  for (const auto& [key, entry] : value.items()) {
    auto read = read_entry(entry);
    if (!read) return failf("{}: {}", key, read.error());
    out.emplace(key, std::move(*read));
  }
  return out;
}

Result<SemVer> read_version(const Json& document) {
  const Json* version = json::find(document, "version");
  const Json* name = json::find(document, "name");
  // `name` stands in for `version`; both at once name the version twice.
  if (version != nullptr && name != nullptr) return fail("duplicate field `version`");
  // `version` wins when present; `name` is only a fallback, and having neither is reported as a
  // missing `version`.
  const Json* given = version != nullptr ? version : name;
  if (given == nullptr) return fail(json::missing_field("version"));
  auto text = json::read<std::string>(*given);
  if (!text) return fail(std::move(text.error()));
  // Every leading "v" is dropped, so "v1.2.0" and "vv1.2.0" both reach parse_semver as "1.2.0".
  std::string_view bare = *text;
  while (bare.starts_with('v')) bare.remove_prefix(1);
  return parse_semver(bare);
}

Result<UpdateManifest> read_manifest(std::string_view body) {
  auto document = json::parse_strict(body);
  if (!document) return fail(std::move(document.error()));
  if (auto object = json::expect_object(*document, kManifest); !object)
    return fail(std::move(object.error()));

  UpdateManifest manifest;
  auto version = read_version(*document);
  if (!version) return fail(std::move(version.error()));
  manifest.version = std::move(*version);

  auto notes = json::optional_field<std::string>(*document, "notes");
  if (!notes) return failf("notes: {}", notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = json::optional_field<std::string>(*document, "pub_date");
  if (!pub_date) return failf("pub_date: {}", pub_date.error());
  // An absent pub_date leaves the field empty; a present one must parse as RFC 3339.
  if (*pub_date) {
    auto moment = parse_rfc3339(**pub_date);
    if (!moment) return failf("pub_date: {}", moment.error());
    manifest.pub_date = *moment;
  }

  auto platforms = json::optional_field_with(*document, "platforms", read_platforms);
  if (!platforms) return failf("platforms: {}", platforms.error());
  manifest.platforms = std::move(*platforms);

  auto url = json::optional_field_with(*document, "url", absolute_url);
  if (!url) return failf("url: {}", url.error());
  manifest.url = std::move(*url);

  auto signature = json::optional_field<std::string>(*document, "signature");
  if (!signature) return failf("signature: {}", signature.error());
  manifest.signature = std::move(*signature);
  return manifest;
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view body) {
  auto manifest = read_manifest(body);
  if (!manifest) return failf("invalid update manifest: {}", manifest.error());
  return manifest;
}

// Once `platforms` is present, the top-level url and signature are never consulted, even when no
// key in it matches: a manifest with only a "linux-x86_64" platform and a top-level url still
// fails.
Result<InstallerEntry> installer_entry(const UpdateManifest& manifest) {
  if (manifest.platforms) {
    for (std::string_view key : kPlatformKeys)
      if (auto it = manifest.platforms->find(key); it != manifest.platforms->end())
        return it->second;
    return failf("the update manifest has no installer for {} or {}", kPlatformKeys[0],
                 kPlatformKeys[1]);
  }
  if (!manifest.url) return fail("the update manifest has no installer: missing field `url`");
  if (!manifest.signature)
    return fail("the update manifest has no installer: missing field `signature`");
  return InstallerEntry{*manifest.url, *manifest.signature};
}

Result<std::optional<OfferedUpdate>> offered_update(std::string_view body, const SemVer& running) {
  auto manifest = parse_update_manifest(body);
  if (!manifest) return fail(std::move(manifest.error()));
  auto entry = installer_entry(*manifest);
  if (!entry) return fail(std::move(entry.error()));
  // Only a strictly higher rank passes: running 1.4.0 against a manifest of 1.4.0 or 1.3.9 answers
  // an empty optional, against 1.5.0 an offer.
  if (!(manifest->version > running)) return std::optional<OfferedUpdate>{};
  // Both versions go out in to_string's form, so a manifest version written "v1.5.0" is offered as
  // "1.5.0".
  return std::optional<OfferedUpdate>{OfferedUpdate{to_string(manifest->version),
                                                    to_string(running), std::move(entry->url),
                                                    std::move(entry->signature)}};
}

}  // namespace arv::app_update
