/*
 * Chooses the service base address: a process-wide override held in a function-local static, else
 * the build's address checked against its allow-list. The override is written at most once under a
 * mutex. Readers test an atomic flag first, so the usual case with no override takes no lock.
 */
#include "config/base_url.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <arvelune/build_config.h>

#include "support/log.h"

namespace arv::config {
namespace {

// Log readers know the base address's warning under the sign-in module.
constexpr std::string_view kTarget = "arvelune_desktop::auth::token";

struct Override {
  std::mutex mutex;
  std::optional<std::string> url;
  std::atomic<bool> set{false};  // read without the lock on every api_base_url()
};

Override& slot() {
  static Override o;
  return o;
}

}  // namespace

const std::string_view PRODUCTION_API_URL = build::kProductionApiUrl;

std::string resolve_api_base_url(std::string_view candidate,
                                 std::span<const std::string_view> allowlist,
                                 std::string_view production) {
  if (std::ranges::find(allowlist, candidate) != allowlist.end()) return std::string(candidate);
  log::warn(kTarget, "ARVELUNE_API_URL={} not in allowlist; falling back to production", candidate);
  return std::string(production);
}

std::string api_base_url() {
  if (auto fixed = api_base_url_override()) return *fixed;  // the test harness's --api
  return resolve_api_base_url(build::kApiUrl, build::kApiAllowlist, PRODUCTION_API_URL);
}

Status override_api_base_url(std::string url) {
  const bool scheme_ok = url.starts_with("http://") || url.starts_with("https://");
  const auto host = url.substr(url.find("://") + 3);
  if (!scheme_ok || host.empty() || host.find('/') != std::string::npos)
    return failf("not a service origin: {}", url);
  auto& o = slot();
  std::lock_guard lock(o.mutex);
  // A second call fails even when it repeats the same address.
  if (o.url) return fail("the service base address is already set");
  o.url = std::move(url);
  // The release store pairs with the acquire load in api_base_url_override.
  o.set.store(true, std::memory_order_release);
  return ok();
}

std::optional<std::string> api_base_url_override() {
  auto& o = slot();
  if (!o.set.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(o.mutex);
  return o.url;
}

void testing::clear_api_base_url_override() {
  auto& o = slot();
  std::lock_guard lock(o.mutex);
  o.url.reset();
  o.set.store(false, std::memory_order_release);
}

}  // namespace arv::config
