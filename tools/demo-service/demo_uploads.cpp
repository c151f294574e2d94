#include "demo_uploads.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

// Controls for tests and demonstrations that play the service's side of an upload: closing its
// sessions and slowing its object store down. Loopback only, like the whole demo service.
void install_demo_controls(test::FakeService& service, test::FakeUpload& uploads) {
  service.route("POST", "/__demo/upload/close-sessions", [&uploads](const test::FakeRequest&) {
    for (const auto& session : uploads.sessions()) uploads.set_session_status(session.id, "CLOSED");
    return test::FakeReply::json("null");
  });
  // ?dripMs=N: the store pauses N ms after each piece (at most 4 KiB) of a body it reads.
  service.route("POST", "/__demo/upload/slow-store", [&service](const test::FakeRequest& r) {
    int drip = 0;
    try {
      drip = std::stoi(r.param("dripMs").value_or("0"));
    } catch (const std::exception&) {
      return test::FakeReply::json(R"({"error":"dripMs must be a number"})", 400);
    }
    service.clear_faults();
    if (drip > 0) {
      test::Fault slow;
      slow.read_drip = std::chrono::milliseconds(drip);
      service.add_fault("PUT", test::FakeUpload::kStorePattern, slow);
    }
    return test::FakeReply::json("null");
  });
  // ?afterBytes=N[&skip=K]: the store reads the next K bodies whole; every later one only up to N
  // bytes, and then holds it: it reads no more and does not answer until the connection closes or
  // release-store cuts it. A client that gives the transfer up (a pause, a killed process) has its
  // close stuck behind the unread bytes, so tests release what they held. A test so stops a run at
  // a known point however fast or slow the machine is, instead of racing it.
  service.route("POST", "/__demo/upload/hold-store", [&service](const test::FakeRequest& r) {
    std::uint64_t after = 0;
    int skip = 0;
    try {
      after = std::stoull(r.param("afterBytes").value_or(""));
      skip = std::stoi(r.param("skip").value_or("0"));
    } catch (const std::exception&) {
      return test::FakeReply::json(R"({"error":"afterBytes and skip must be numbers"})", 400);
    }
    if (after == 0 || skip < 0)
      return test::FakeReply::json(R"({"error":"afterBytes must be above 0, skip not below"})",
                                   400);
    service.clear_faults();
    if (skip > 0) {
      test::Fault whole;  // no effect: the body is read and answered as usual
      whole.times = skip;
      service.add_fault("PUT", test::FakeUpload::kStorePattern, whole);
    }
    test::Fault hold;
    hold.read_stall_after = after;
    service.add_fault("PUT", test::FakeUpload::kStorePattern, hold);
    return test::FakeReply::json("null");
  });
  // Stops holding and ends every body held since hold-store, wherever it stands: one held at its
  // mark closes now, one still short of it closes when it gets there. The client sees a failed
  // transfer, which it tries again, now read whole.
  service.route("POST", "/__demo/upload/release-store", [&service](const test::FakeRequest&) {
    service.clear_faults();
    const int cut = service.release_taken_stalls();
    return test::FakeReply::json(nlohmann::json{{"cut", cut}}.dump());
  });
  service.route("GET", "/__demo/upload/stored", [&uploads](const test::FakeRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& object : uploads.stored())
      list.push_back({{"assetId", object.asset_id},
                      {"contentType", object.content_type},
                      {"size", object.size},
                      {"path", object.path.string()}});
    return test::FakeReply::json(list.dump());
  });
}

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
  install_demo_controls(service, *uploads);
  return uploads;
}

}  // namespace arv::demo
