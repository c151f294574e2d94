// Demo batches of the demo service: a few jobs' batches in every status, whose files are real
// small JPEG photographs (and one manifest) listed with their SHA-256 digests.
#pragma once

#include <memory>

#include "fixtures/fake_batches.h"
#include "fixtures/fake_service.h"

namespace arv::demo {

// Registers the batch endpoints on `service` with the demo data; they live as long as the answer.
std::unique_ptr<test::FakeBatches> install_demo_batches(test::FakeService& service);

}  // namespace arv::demo
