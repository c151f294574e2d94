// Demo upload jobs of the demo service, and the folder where its object store keeps what it
// receives.
#pragma once

#include <filesystem>
#include <memory>

#include "fixtures/fake_service.h"
#include "fixtures/fake_upload.h"

namespace arv::demo {

// Registers the upload endpoints on `service` with a few jobs; every accepted file is written to
// {store_dir}/{job id}/{asset id}-{file name}. They live as long as the answer. Also controls:
// - POST /__demo/upload/close-sessions: every upload session stops accepting files;
// - POST /__demo/upload/slow-store?dripMs=N: the store reads bodies slowly (0: normal again);
// - POST /__demo/upload/hold-store?afterBytes=N[&skip=K]: after K whole bodies, the store reads
//   each body up to N bytes and then holds it, answering nothing until its connection closes;
// - POST /__demo/upload/release-store: holds no more and cuts every body held since hold-store,
//   whether it reached its mark or not (answers {"cut": n}, the bodies held at their mark; one
//   still short of it is cut when it gets there); slow-store too ends holding, but not a body
//   held already;
// - GET /__demo/upload/stored: what the store accepted (assetId, contentType, size, path).
std::unique_ptr<test::FakeUpload> install_demo_uploads(test::FakeService& service,
                                                       const std::filesystem::path& store_dir);

}  // namespace arv::demo
