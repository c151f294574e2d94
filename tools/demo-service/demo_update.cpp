#include "demo_update.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/files.h"
#include "fixtures/installer_script.h"
#include "fixtures/minisign_key.h"

namespace arv::demo {
namespace {

// The installer is handed out only once a test has put the program in the state it checks (photos
// queued, so the page holds the update back): the update task's first check comes a few seconds
// after the start, and a slow machine must not let it download and install before that.
struct InstallerGate {
  // Bounds a hold nobody releases, so that a failed test cannot keep the service from stopping.
  static constexpr std::chrono::seconds kLongest{240};

  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;

  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kLongest, [this] { return open; });
  }
};

}  // namespace

Status install_demo_update(test::FakeService& service, const std::filesystem::path& report,
                           const std::filesystem::path& key_folder) {
  auto key = test::MinisignKey::generate(key_folder);
  if (!key) return fail(key.error());
  const std::string installer = test::installer_script(report);
  // Signed under the installer's own name: the trusted comment binds it to the offered version.
  auto signature = key->sign_base64(installer, false, {}, "Arvelune.Desktop_9.0.0_x64-setup.exe");
  if (!signature) return fail(signature.error());
  auto gate = std::make_shared<InstallerGate>();
  auto bytes = std::make_shared<const std::string>(installer);
  service.route("GET", test::regex_escape("/files/setup.exe"),
                [gate, bytes](const test::FakeRequest&) {
                  gate->wait();
                  test::FakeReply reply;
                  reply.content_type = "application/octet-stream";
                  reply.shared_body = bytes;
                  return reply;
                });
  service.route("POST", test::regex_escape("/__demo/update/release-installer"),
                [gate](const test::FakeRequest&) {
                  gate->release();
                  return test::FakeReply::json("null");
                });
  const std::string manifest = nlohmann::json{
      {"version", "v9.0.0"},
      {"url", service.url("/files/setup.exe")},
      {"signature", *signature}}.dump();
  service.route("GET", "/desktop/latest.json",
                [manifest](const test::FakeRequest&) { return test::FakeReply::json(manifest); });
  test::write_file(report.string() + ".key", key->public_key_base64());
  return ok();
}

}  // namespace arv::demo
