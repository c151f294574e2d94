#include "demo_update.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/files.h"
#include "fixtures/installer_script.h"
#include "fixtures/minisign_key.h"

namespace arv::demo {

Status install_demo_update(test::FakeService& service, const std::filesystem::path& report,
                           const std::filesystem::path& key_folder) {
  auto key = test::MinisignKey::generate(key_folder);
  if (!key) return fail(key.error());
  const std::string installer = test::installer_script(report);
  // Signed under the installer's own name: the trusted comment binds it to the offered version.
  auto signature = key->sign_base64(installer, false, {}, "Arvelune.Desktop_9.0.0_x64-setup.exe");
  if (!signature) return fail(signature.error());
  service.serve_blob("/files/setup.exe", std::make_shared<const std::string>(installer));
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
