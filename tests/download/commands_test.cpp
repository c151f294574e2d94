/*
 * Runs the start and retry command bodies on the fixture's runtime against its fake service. The
 * test checks three things. A run holds the busy guard that blocks app updates until the run ends.
 * A second start or retry of a batch already running is refused with a prefixed message. Each run
 * that is not refused adds its own history row, whether it is retried, failed or completed.
 */
#include "commands/download.h"

#include "app_update/gate.h"
#include "download/run_fixture.h"

namespace arv::download::test {
namespace {

class DownloadCommandBodies : public RunFixture {
 protected:
  std::future<Status> start_command(std::string batch_id, bool retry = false) {
    auto body = retry ? commands::retry_download(app, std::move(batch_id), environment())
                      : commands::start_download(app, std::move(batch_id), environment());
    // With use_future the test can keep one run open while it starts others, then wait for each
    // one with get().
    return boost::asio::co_spawn(rt.executor(), std::move(body), boost::asio::use_future);
  }
};

TEST_F(DownloadCommandBodies, HoldTheBusyGuardForTheWholeRunAndRefuseASecondRunOfTheBatch) {
  batches.add(batch_of("B-1", 3));
  arv::test::Fault slow;
  slow.delay = std::chrono::milliseconds(150);
  service.add_fault("GET", "/files/.*", slow);

  auto first = start_command("B-1");
  // Each file answer is delayed by 150 ms, so two requests seen means the first run is mid-way.
  // Only then are the guard and the refusals checked.
  ASSERT_TRUE(service.wait_for_requests(2, std::chrono::seconds(20)));
  // An update waits for the run.
  EXPECT_TRUE(app_update::is_update_blocked());
  EXPECT_FALSE(app_update::try_enter_installing());

  // The refusal text is prefixed with "Download failed" or "Retry failed", depending on which
  // command body ran.
  auto again = start_command("B-1").get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Download failed: Le téléchargement du lot B-1 est déjà en cours.");
  auto retried = start_command("B-1", true).get();
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), "Retry failed: Le téléchargement du lot B-1 est déjà en cours.");

  EXPECT_TRUE(first.get());
  EXPECT_EQ(history().size(), 1u);
  // Answered: the registration and then the busy guard are gone.
  EXPECT_FALSE(has_active_transfers());
  EXPECT_FALSE(app_update::is_update_blocked());

  // A retry is a new run with its own history row; a failed one carries its prefix.
  batches.add(batch_of("B-2", 1));
  service.clear_faults();
  service.add_fault("GET", batches.file_path("B-2", "f0.jpg"), arv::test::Fault{.status = 404});
  auto failed = start_command("B-2", true).get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Retry failed: Échec du téléchargement : 1 / 1 fichier(s) en échec");
  EXPECT_TRUE(start_command("B-1", true).get());
  // There are three rows: the first B-1 run, the failed B-2 retry and the B-1 retry. The refused
  // starts added none.
  EXPECT_EQ(history().size(), 3u);
}

}  // namespace
}  // namespace arv::download::test
