// Demo upload jobs of the demo service, and the folder where its object store keeps what it
// receives.
#pragma once

#include <filesystem>
#include <memory>

#include "fixtures/fake_service.h"
#include "fixtures/fake_upload.h"

namespace arv::demo {

// Registers the upload endpoints on `service` with a few jobs; every accepted file is written to
// {store_dir}/{job id}/{asset id}-{file name}. They live as long as the answer.
std::unique_ptr<test::FakeUpload> install_demo_uploads(test::FakeService& service,
                                                       const std::filesystem::path& store_dir);

}  // namespace arv::demo
