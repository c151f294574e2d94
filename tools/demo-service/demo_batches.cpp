/*
 * Fills the fake service with demo batches built from a fixed table. Each row becomes a summary
 * carrying its order and item counts, plus generated JPEG files named after the batch, order and
 * photo, each under a folder of its order. When the row asks for it, a CSV manifest listing every
 * photo with quantity 1 is added. The seven rows and a page size of five give a second page of two
 * batches.
 */
#include "demo_batches.h"

#include <fmt/format.h>

#include "fixtures/demo_jpeg.h"

namespace arv::demo {
namespace {

// One row of the table: orders times photos_per_order gives the number of photo files, and
// manifest decides whether the CSV is attached.
struct DemoBatch {
  const char* id;
  const char* status;
  const char* created_at;
  const char* job_id;
  const char* job_name;
  const char* delivery;
  int orders;
  int photos_per_order;
  bool manifest;
};

constexpr DemoBatch kBatches[] = {
    {"LOT-2026-0412-A", "READY_FOR_DOWNLOAD", "2026-04-12T08:15:00Z", "job-ferry",
     "École Jules Ferry — printemps 2026", "SCHOOL", 4, 3, true},
    {"LOT-2026-0412-B", "READY_FOR_DOWNLOAD", "2026-04-12T09:40:00Z", "job-ferry",
     "École Jules Ferry — printemps 2026", "HOME", 3, 2, false},
    {"LOT-2026-0409-A", "READY_FOR_DOWNLOAD", "2026-04-09T14:05:00Z", "job-martin",
     "Mariage Martin & Dubois", "HOME", 2, 5, false},
    {"LOT-2026-0405-A", "DOWNLOADED", "2026-04-05T10:00:00Z", "job-lycee",
     "Lycée Victor Hugo — portraits de classe", "MIXED", 5, 2, true},
    {"LOT-2026-0402-A", "FULFILLED", "2026-04-02T16:30:00Z", "job-lycee",
     "Lycée Victor Hugo — portraits de classe", "SCHOOL", 3, 2, false},
    {"LOT-2026-0328-A", "FULFILLED", "2026-03-28T11:20:00Z", "job-club",
     "Club de rugby — saison 2025-2026", "MIXED", 2, 3, false},
    {"LOT-2026-0321-A", "READY_FOR_DOWNLOAD", "2026-03-21T07:45:00Z", "job-club",
     "Club de rugby — saison 2025-2026", "HOME", 6, 1, false},
};

}  // namespace

std::unique_ptr<test::FakeBatches> install_demo_batches(test::FakeService& service) {
  auto batches = std::make_unique<test::FakeBatches>(service);
  batches->set_page_size(5);  // enough batches for a second page
  // The seed is shared across all batches and grows by one per photo, so every image differs, and
  // its width is 320 + 8 × (seed % 5); for example, seed 7 gives 336.
  std::uint32_t seed = 1;
  for (const auto& d : kBatches) {
    test::FakeBatch batch;
    batch.summary = test::FakeBatch::make_summary(d.id, d.status, d.created_at, d.job_id,
                                                  d.job_name, d.delivery);
    batch.summary["orderCount"] = d.orders;
    batch.summary["itemCount"] = d.orders * d.photos_per_order;
    batch.summary["hasManifest"] = d.manifest;
    batch.summary["submittedAt"] = d.created_at;
    std::string manifest = "order,file,quantity\n";
    for (int order = 1; order <= d.orders; ++order) {
      for (int photo = 1; photo <= d.photos_per_order; ++photo) {
        test::FakeBatchFile file;
        // For example, order 2, photo 1 of batch X gives "X_C002_01.jpg" under "commande-002/".
        file.filename = fmt::format("{}_C{:03}_{:02}.jpg", d.id, order, photo);
        file.relative_path = fmt::format("commande-{:03}/{}", order, file.filename);
        file.content = test::make_demo_jpeg(320 + 8 * (seed % 5), 240, seed);
        ++seed;
        manifest += fmt::format("{},{},1\n", order, file.filename);
        batch.files.push_back(std::move(file));
      }
    }
    // The manifest text is built for every row but is attached only here, as a file with no
    // relative path and the line type MANIFEST.
    if (d.manifest) {
      test::FakeBatchFile file;
      file.filename = fmt::format("manifest_{}.csv", d.id);
      file.content = std::move(manifest);
      file.line_type = "MANIFEST";
      batch.files.push_back(std::move(file));
    }
    batches->add(std::move(batch));
  }
  return batches;
}

}  // namespace arv::demo
