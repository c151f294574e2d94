#include "demo_uploads.h"

namespace arv::demo {
namespace {

struct DemoJob {
  const char* id;
  const char* name;
  const char* status;
  int photos;
  int subjects;
  const char* created_at;
};

constexpr DemoJob kJobs[] = {
    {"upl-ferry-2026", "École Jules Ferry — printemps 2026", "ACTIVE", 412, 205,
     "2026-03-02T08:00:00+00:00"},
    {"upl-martin", "Mariage Martin & Dubois", "ACTIVE", 96, 0, "2026-04-05T17:30:00+00:00"},
    {"upl-lycee", "Lycée Victor Hugo — portraits de classe", "ACTIVE", 0, 318, nullptr},
    {"upl-club-2025", "Club de rugby — saison 2025-2026", "ARCHIVED", 1280, 64,
     "2025-09-14T10:15:00+00:00"},
};

}  // namespace

std::unique_ptr<test::FakeUpload> install_demo_uploads(test::FakeService& service,
                                                       const std::filesystem::path& store_dir) {
  test::FakeUploadOptions options;
  options.store_dir = store_dir;
  auto uploads = std::make_unique<test::FakeUpload>(service, options);
  for (const auto& job : kJobs) {
    uploads->add_job(test::FakeUpload::make_job(
        job.id, job.name, job.status, job.photos, job.subjects,
        job.created_at ? std::optional<std::string>(job.created_at) : std::nullopt));
  }
  return uploads;
}

}  // namespace arv::demo
