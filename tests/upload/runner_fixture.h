// The engine's ground (engine_fixture.h) plus a whole run of the session runner: claim the slot,
// spawn the runner, wait for its "upload-finished"; and files that already hold assets of the
// fake service, given in bulk the way the engine asks for them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_shell.h"
#include "upload/engine_fixture.h"
#include "upload/ingest_requests.h"
#include "upload/runner.h"

namespace arv::upload::test_support {

// `Shell` is the fake shell the runner talks to (a test may watch more than the events).
template <class Shell = test::FakeShell>
class RunnerFixtureWith : public EngineFixture {
 protected:
  ~RunnerFixtureWith() override { end_active_upload("S1"); }

  RunnerOptions options(EngineConfig engine = fast_config()) {
    RunnerOptions o;
    o.engine = engine;
    auto s = client_settings();
    o.base_url = s.base_url;
    o.access_token = s.access_token;
    return o;
  }

  // Claims the slot, starts the runner of S1, runs `meanwhile` and waits for its
  // "upload-finished".
  nlohmann::ordered_json run(EngineConfig engine = fast_config(),
                             const std::function<void()>& meanwhile = nullptr) {
    auto claimed = begin_active_upload("S1");
    EXPECT_TRUE(claimed);
    if (!claimed) return {};
    control = *claimed;
    EXPECT_TRUE(spawn_session_runner(app, "S1", control, options(engine)));
    if (meanwhile) meanwhile();
    EXPECT_TRUE(wait_for([&] { return finished().has_value(); }, std::chrono::seconds(60)))
        << "the run did not end";
    return finished().value_or(nlohmann::ordered_json());
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::optional<nlohmann::ordered_json> finished() const {
    for (const auto& e : shell.events())
      if (e.name == "upload-finished") return e.payload;
    return std::nullopt;
  }

  std::vector<nlohmann::ordered_json> progress_events() const {
    std::vector<nlohmann::ordered_json> list;
    for (const auto& e : shell.events())
      if (e.name == "upload-progress") list.push_back(e.payload);
    return list;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> list;
    for (const auto& p : progress_events()) list.push_back(p["state"]);
    return list;
  }

  // Transfers the object store received.
  std::size_t puts() const {
    std::size_t n = 0;
    for (const auto& r : service.requests())
      if (r.method == "PUT") ++n;
    return n;
  }

  std::string session_status(const std::string& id = "S1") {
    auto session = db::get_upload_session(id);
    EXPECT_TRUE(session && *session);
    return session && *session ? (*session)->status : std::string();
  }

  // Gives every live file of session `id` an asset of the fake, in sequence order, 50 files a
  // request (needless now: the fake takes 200) in one server session that the row then names.
  // Each address is stored with `expires_in` left, and each asset's status at the fake becomes
  // status_of(its index). Answers the asset ids in file order.
  std::vector<std::string> give_assets(const std::string& id, std::chrono::seconds expires_in,
                                       const std::function<std::string(std::size_t)>& status_of) {
    constexpr std::size_t kFilesPerRequest = 50;
    const auto files = open_files(id);
    std::vector<std::string> ids;
    std::optional<std::string> server_session;
    for (std::size_t start = 0; start < files.size(); start += kFilesPerRequest) {
      const std::size_t end = std::min(files.size(), start + kFilesPerRequest);
      std::vector<PresignFile> items;
      for (std::size_t i = start; i < end; ++i)
        items.push_back(new_upload_file(files[i].filename, 5));
      auto reply = test::run_on(
          rt, request_credentials(client(), "job-1", std::move(items), server_session));
      EXPECT_TRUE(reply) << debug_text(reply.error());
      if (!reply) return ids;
      server_session = reply->session_id;
      const auto expiry = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::system_clock::now() + expires_in);
      for (std::size_t i = start; i < end; ++i) {
        const auto& c = reply->credentials.at(i - start);
        EXPECT_TRUE(db::set_file_credential(files[i].id, c.asset_id, c.upload_url, expiry));
        upload.set_asset_status(c.asset_id, status_of(i));
        ids.push_back(c.asset_id);
      }
    }
    if (server_session) EXPECT_TRUE(db::set_server_session_id(id, *server_session));
    return ids;
  }

  Shell shell;
  AppHandle app{shell, rt};
};

using RunnerFixture = RunnerFixtureWith<>;

}  // namespace arv::upload::test_support
