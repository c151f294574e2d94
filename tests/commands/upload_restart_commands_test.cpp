// restart_in_new_session with more files than one status request may name: it asks about the
// assets 200 at a time in file order (files without an asset are not asked about), marks each
// chunk's received files before the next request, and a request that fails abandons the restart
// with the marks made so far kept, the old session still "closed" and no new session, here or at
// the service. A later restart asks only about the files still open.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/upload_client.h"
#include "db/uploads.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/upload_commands_fixture.h"
#include "upload/api_client.h"
#include "upload/ingest_requests.h"
#include "upload/registry.h"

namespace arv {
namespace {

using nlohmann::json;
using test::UploadCall;
using test::UploadFault;

constexpr std::size_t kFiles = 452;
// Files that never got an asset: not asked about, and moved on as they are.
bool without_asset(std::size_t i) {
  return i == 100 || i == kFiles - 1;
}

class RestartChunks : public test::UploadCommandsTest {
 protected:
  // A "closed" session `id` of kFiles files; all but the two without_asset() hold assets of the
  // fake, whose status is "SCANNED" (received) for every second one of them and "UPLOADING" for
  // the others. Answers each file's asset id in sequence order, empty for none.
  std::vector<std::string> closed_session(const std::string& id) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kFiles; ++i) names.push_back(id + "-" + std::to_string(i) + ".jpg");
    make_session(id, names);
    const auto files = files_of(id);
    EXPECT_EQ(files.size(), kFiles);
    std::vector<std::size_t> to_give;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!without_asset(i)) to_give.push_back(i);

    constexpr std::size_t kFilesPerRequest = 50;  // needless now: the fake takes 200 a request
    std::vector<std::string> assets(files.size());
    std::optional<std::string> server_session;
    std::size_t given = 0;
    for (std::size_t start = 0; start < to_give.size(); start += kFilesPerRequest) {
      const std::size_t end = std::min(to_give.size(), start + kFilesPerRequest);
      std::vector<upload::PresignFile> items;
      for (std::size_t k = start; k < end; ++k)
        items.push_back(upload::new_upload_file(files[to_give[k]].filename, 100));
      auto reply = test::run_on(h.runtime,
                                upload::request_credentials(commands::make_upload_client(), "job-1",
                                                            std::move(items), server_session));
      EXPECT_TRUE(reply) << upload::debug_text(reply.error());
      if (!reply) return assets;
      server_session = reply->session_id;
      for (std::size_t k = start; k < end; ++k) {
        const auto& c = reply->credentials.at(k - start);
        EXPECT_TRUE(
            db::set_file_credential(files[to_give[k]].id, c.asset_id, c.upload_url, c.expires_at));
        upload.set_asset_status(c.asset_id, given++ % 2 == 1 ? "SCANNED" : "UPLOADING");
        assets[to_give[k]] = c.asset_id;
      }
    }
    auto raw = database.raw();
    EXPECT_TRUE(raw.execute("UPDATE upload_sessions SET status = 'closed' WHERE id = ?1", id));
    return assets;
  }

  std::vector<std::string> statuses_by_seq(const std::string& id) {
    auto raw = database.raw();
    auto q = raw.query("SELECT status FROM upload_files WHERE session_id = ?1 ORDER BY seq", id);
    EXPECT_TRUE(q);
    std::vector<std::string> out;
    while (q && q->step().value_or(false)) out.push_back(q->text(0).value_or(""));
    return out;
  }

  // The asset ids of each "asset-statuses" request from the `from`-th on.
  std::vector<json> sent_ids(std::size_t from) {
    std::vector<json> out;
    auto calls = upload.ingest_calls("asset-statuses");
    for (std::size_t i = from; i < calls.size(); ++i)
      out.push_back(json::parse(calls[i].form("assetIds").value_or("null")));
    return out;
  }

  // `ids` cut into requests of 200.
  static std::vector<json> in_chunks(const std::vector<std::string>& ids) {
    std::vector<json> out;
    for (std::size_t start = 0; start < ids.size(); start += 200)
      out.push_back(json(std::vector<std::string>(
          ids.begin() + static_cast<long>(start),
          ids.begin() + static_cast<long>(std::min(ids.size(), start + 200)))));
    return out;
  }
};

TEST_F(RestartChunks, AFailedRequestKeepsEarlierMarksAndOpensNoSession) {
  sign_in();
  struct Case {
    std::size_t failing_request;  // 1-based
    UploadFault fault;
    std::string error;
  } cases[] = {
      {2, {.status = 503}, "SERVER_ERROR:503"},
      {3, UploadFault::rate_limited("30"), "RATE_LIMITED:30"},
  };
  std::vector<std::string> last_assets;
  for (const auto& c : cases) {
    const std::string id = "closed-" + std::to_string(c.failing_request);
    SCOPED_TRACE(id);
    const auto assets = closed_session(id);
    std::vector<std::string> with_asset;
    for (const auto& a : assets)
      if (!a.empty()) with_asset.push_back(a);
    ASSERT_EQ(with_asset.size(), 450u);
    UploadFault fault = c.fault;
    fault.after = static_cast<int>(c.failing_request) - 1;
    upload.inject(UploadCall::AssetStatuses, fault);
    const auto checks_before = upload.ingest_calls("asset-statuses").size();
    const auto credentials_before = upload.ingest_calls("get-credentials").size();
    const auto server_sessions_before = upload.sessions().size();
    const auto sessions_before = session_count();

    EXPECT_EQ(h.error_text(h.call("restart_in_new_session", {{"sessionId", id}})), c.error);

    // 200, 200 and 50 ids in file order, up to the request that failed.
    auto expected = in_chunks(with_asset);
    expected.resize(c.failing_request);
    EXPECT_EQ(sent_ids(checks_before), expected);

    // The received files of the chunks answered are completed; every other file is as it was.
    const auto statuses = statuses_by_seq(id);
    ASSERT_EQ(statuses.size(), kFiles);
    const std::size_t answered = (c.failing_request - 1) * 200;
    std::size_t k = 0;  // index among the files with an asset
    for (std::size_t i = 0; i < kFiles; ++i) {
      bool marked = false;
      if (!assets[i].empty()) {
        marked = k % 2 == 1 && k < answered;
        ++k;
      }
      EXPECT_EQ(statuses[i], marked ? "completed" : "pending") << "file " << i;
    }

    EXPECT_EQ(session_status(id), "closed");
    EXPECT_EQ(session_count(), sessions_before);
    EXPECT_EQ(upload.sessions().size(), server_sessions_before);
    EXPECT_EQ(upload.ingest_calls("get-credentials").size(), credentials_before);
    EXPECT_EQ(upload::active_upload_session_id(), std::nullopt);
    last_assets = assets;
  }

  // Every asset has arrived by now. Of the session that failed on its third request, only the
  // files still open are asked about: the unreceived half of the first 400, then the last 50.
  // All of them are marked; the two without an asset are taken as done here, so nothing is left
  // to move and no run starts.
  for (const auto& asset : upload.assets()) upload.set_asset_status(asset.id, "SCANNED");
  ASSERT_TRUE(database.raw().execute(
      "UPDATE upload_files SET status = 'completed' WHERE session_id = 'closed-3' AND asset_id IS "
      "NULL"));
  const auto before = statuses_by_seq("closed-3");
  std::vector<std::string> still_open;
  for (std::size_t i = 0; i < kFiles; ++i)
    if (!last_assets[i].empty() && before[i] != "completed") still_open.push_back(last_assets[i]);
  ASSERT_EQ(still_open.size(), 250u);
  const auto checks_before = upload.ingest_calls("asset-statuses").size();
  const auto sessions_before = session_count();
  EXPECT_EQ(h.error_text(h.call("restart_in_new_session", {{"sessionId", "closed-3"}})),
            "UPLOAD_NOTHING_LEFT");
  EXPECT_EQ(sent_ids(checks_before), in_chunks(still_open));
  EXPECT_EQ(statuses_by_seq("closed-3"), std::vector<std::string>(kFiles, "completed"));
  EXPECT_EQ(session_status("closed-3"), "closed");
  EXPECT_EQ(session_count(), sessions_before);
  EXPECT_EQ(upload::active_upload_session_id(), std::nullopt);
}

}  // namespace
}  // namespace arv
