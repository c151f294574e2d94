/*
 * Keeps one process-wide base address in a function-local static. The setter validates and stores
 * it under the mutex, then raises the atomic flag with release order, so a reader that sees the
 * flag false returns without locking.
 */
#include "auth/base_url_override.h"

#include <atomic>
#include <mutex>

namespace arv::auth {
namespace {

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

Status override_api_base_url(std::string url) {
  const bool scheme_ok = url.starts_with("http://") || url.starts_with("https://");
  const auto host = url.substr(url.find("://") + 3);
  if (!scheme_ok || host.empty() || host.find('/') != std::string::npos)
    return failf("not a service origin: {}", url);
  auto& o = slot();
  std::lock_guard lock(o.mutex);
  // A second set fails even when it carries the same address.
  if (o.url) return fail("the service base address is already set");
  o.url = std::move(url);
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
  // The flag is lowered under the lock, after the address is gone.
  o.set.store(false, std::memory_order_release);
}

}  // namespace arv::auth
