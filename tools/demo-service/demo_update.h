// A demo update offer: a manifest at /desktop/latest.json naming version 9.0.0, and a stand-in
// installer (a shell script that writes a report file when it runs) signed with a minisign key made
// for this process. For the end-to-end test of self-update against the loopback harness, which
// reads the manifest from this service (--update-base) and checks the signature with the public
// key written beside the report (--update-key).
#pragma once

#include <filesystem>

#include "fixtures/fake_service.h"
#include "support/result.h"

namespace arv::demo {

// Serves the offer on `service`. The installer writes `report` when it runs; the public key (the
// Base64 text of its minisign file) is written to "{report}.key". The key pair is made in
// `key_folder`, which must exist. The installer's download is held until
// POST /__demo/update/release-installer (or 240 s), so a test decides when the update is ready.
Status install_demo_update(test::FakeService& service, const std::filesystem::path& report,
                           const std::filesystem::path& key_folder);

}  // namespace arv::demo
