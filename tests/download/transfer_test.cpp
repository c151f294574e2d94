/*
 * Tests download_file, which moves one file from a presigned address into the batch folder,
 * against a fake HTTP service, a fake shell that records progress events, and captured logs. Each
 * TransferTest builds one RunShared and one cancel channel, hands them to every transfer, and
 * checks the destination, temporary files, the run's completed and failed counters, the single
 * progress event and the error log. Counters and the checksum table live on the shared run, so
 * they add up across the transfers made inside one test. The cases cover digests, HTTP and body
 * faults, flat-mode finalizing, symlinked folders and cancels at several points.
 */
#include "download/transfer.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/download_run.h"
#include "fixtures/fake_service.h"
#include "fixtures/fake_shell.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "platform/paths.h"
#include "runtime/runtime.h"
#include "support/ascii.h"
#include "support/sha256.h"

namespace arv::download {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using arv::test::Fault;
using testing::HasSubstr;
using testing::StartsWith;

using test::file_bytes;
using test::read_file;
using test::wait_until;

// Names in `folder` (not recursive) that are temporary files of a transfer.
std::vector<std::string> partials_in(const fs::path& folder) {
  // Filters the recursive partial_files listing down to entries directly in `folder`, so a
  // temporary file in a subfolder does not count.
  std::vector<std::string> found;
  for (const auto& p : test::partial_files(folder))
    if (p.parent_path() == folder) found.push_back(p.filename().string());
  return found;
}

// Every test gets a fresh temp folder, service and run, so counters and `checksums` start empty.
class TransferTest : public testing::Test {
 protected:
  TransferTest() {
    TransferOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    // Long enough that only a cancel can end a stalled transfer early in the cancel test.
    options.request_timeout = std::chrono::milliseconds(10'000);
    // The run is built in the constructor body, after `shell` and `rt` are already constructed;
    // they are declared before `run`.
    run = std::make_shared<RunShared>(AppHandle{shell, rt}, options);
    run->batch_id = "B-1";
    run->batch_folder = *platform::canonical_path(dir.path());
    run->total = 1;
    // The cancel channel starts at false; tests flip it through `cancel_sender`, and every
    // FileDownload gets a copy of the receiver.
    auto [sender, receiver] = runtime::Watch<bool>::make(false);
    cancel_sender.emplace(std::move(sender));
    cancel.emplace(std::move(receiver));
  }

  // Serves `bytes` as `name` and answers the transfer of it to `destination`.
  FileDownload file(const std::string& name, const fs::path& destination) {
    // Only builds the request for the service's URL of `name` and serves nothing, so it relies on
    // a blob served earlier under that name.
    return FileDownload{name, destination, service.url("/files/" + name), *cancel};
  }
  FileDownload served(const std::string& name, std::string bytes, const fs::path& destination) {
    service.serve_blob("/files/" + name, std::make_shared<const std::string>(std::move(bytes)));
    return file(name, destination);
  }

  // Blocks until the transfer's coroutine has finished on the runtime, so each check that follows
  // sees its final state.
  void transfer(FileDownload f) { arv::test::run_on(rt, download_file(std::move(f), run)); }

  // The one progress event sent since `before` events.
  nlohmann::ordered_json only_event(std::size_t before = 0) {
    // Exactly one new event is expected; for example, with before = 3 the fourth event's payload
    // is returned.
    auto events = shell.events();
    EXPECT_EQ(events.size(), before + 1);
    // On too few events the expectation has already failed; returning empty avoids calling back()
    // on a short or empty list.
    if (events.size() <= before) return {};
    EXPECT_EQ(events.back().name, "download-progress");
    return events.back().payload;
  }

  arv::test::FakeService service;
  arv::test::TempDir dir;
  arv::test::FakeShell shell;
  runtime::Runtime rt{1};
  std::shared_ptr<RunShared> run;
  std::optional<CancelSender> cancel_sender;
  std::optional<CancelReceiver> cancel;
  arv::test::LogCapture logs;
};

TEST_F(TransferTest, AFileArrivesWithItsDigestCheckedAndIsReported) {
  // The destination's folders orders/1042 do not exist yet, so the transfer must create the
  // missing levels.
  const std::string bytes = file_bytes(700'000, 1);  // several chunks and write buffers
  const fs::path destination = run->batch_folder / "orders" / "1042" / "IMG_1.jpg";
  run->checksums["IMG_1.jpg"] = sha256_hex(bytes);
  transfer(served("IMG_1.jpg", bytes, destination));

  EXPECT_EQ(read_file(destination), bytes);
  EXPECT_TRUE(partials_in(destination.parent_path()).empty());
  EXPECT_EQ(run->completed.load(), 1u);
  EXPECT_EQ(run->failed.load(), 0u);
  // totalFiles comes from `run->total`, which the fixture sets to 1.
  EXPECT_EQ(only_event().dump(),
            R"({"batchId":"B-1","completedFiles":1,"totalFiles":1,"failedFiles":0,)"
            R"("status":"downloading"})");
  // No header of the program's own on the request: the presigned address carries everything.
  auto requests = service.requests_to("/files/IMG_1.jpg");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(TransferTest, DigestsAreComparedWithoutRegardToCaseAndMissingOnesAreNotChecked) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> digest;
  };
  // The listed digest is given in upper case, so it matches only if the comparison ignores letter
  // case.
  const std::string upper = ascii_uppercase(sha256_hex("upper"));
  const std::string large = file_bytes(9 * 1024 * 1024 + 17, 4);
  const std::vector<Case> cases = {
      {"upper.jpg", "upper", upper},
      {"unlisted.jpg", "no digest listed", std::nullopt},
      {"empty.jpg", "", sha256_hex("")},
      // Large enough to start writing to disk before its body has ended.
      {"large.tif", large, sha256_hex(large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unlisted case puts no entry in `checksums`; the names differ, so entries from earlier
    // iterations do not apply.
    if (c.digest) run->checksums[c.name] = *c.digest;
    const fs::path destination = run->batch_folder / c.name;
    transfer(served(c.name, c.bytes, destination));
    ASSERT_TRUE(fs::exists(destination));
    EXPECT_EQ(read_file(destination), c.bytes);
  }
  // The run's counter adds up across the loop: four transfers, four completed.
  EXPECT_EQ(run->completed.load(), cases.size());
  EXPECT_EQ(run->failed.load(), 0u);
  EXPECT_TRUE(partials_in(run->batch_folder).empty());
}

TEST_F(TransferTest, EveryFailureLeavesNothingBehindAndCountsOnce) {
  const std::string bytes = file_bytes(400'000, 2);
  struct Case {
    std::string name;
    std::optional<Fault> fault;
    std::string digest;  // listed digest; empty: the right one
    std::string expected_text;
  };
  Fault truncated;
  truncated.truncate_after = 150'000;
  Fault stalled;
  stalled.stall_after = 150'000;
  Fault server_error;
  server_error.status = 500;
  Fault not_found;
  not_found.status = 404;
  const std::string wrong = sha256_hex("something else");
  // Only the first case fails on its checksum; the others carry the right digest and fail in
  // transport or on the HTTP status.
  const std::vector<Case> cases = {
      {"digest.jpg", std::nullopt, wrong,
       "Checksum mismatch: expected " + wrong + ", got " + sha256_hex(bytes)},
      {"truncated.jpg", truncated, "", ""},
      {"stalled.jpg", stalled, "", ""},
      {"error.jpg", server_error, "", "HTTP 500 Internal Server Error"},
      {"missing.jpg", not_found, "", "HTTP 404 Not Found"},
  };
  std::uint64_t failed = 0;
  // Keeps the run's own client so that every case except the stalled one uses it.
  const net::HttpClient patient = run->client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembered so that only_event can demand exactly one new event for this case.
    const std::size_t events_before = shell.events().size();
    // The stalled body ends by the client's time-out.
    run->client = c.fault && c.fault->stall_after
                      ? net::HttpClient({.connect_timeout = std::chrono::milliseconds(2000),
                                         .timeout = std::chrono::milliseconds(300)})
                      : patient;
    // Faults are registered per path, so each one affects only its own case's file.
    if (c.fault) service.add_fault("GET", "/files/" + c.name, *c.fault);
    // An empty `digest` field stands for the right digest of `bytes`.
    run->checksums[c.name] = c.digest.empty() ? sha256_hex(bytes) : c.digest;
    const fs::path destination = run->batch_folder / c.name;
    transfer(served(c.name, bytes, destination));

    // No destination and no temporary file: a failure at any stage cleans up after itself.
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(partials_in(run->batch_folder).empty());
    EXPECT_EQ(run->failed.load(), ++failed);
    EXPECT_EQ(run->completed.load(), 0u);
    // The new event carries the run's running total, for example failedFiles 3 on stalled.jpg.
    EXPECT_EQ(only_event(events_before)["failedFiles"], failed);
    const std::string prefix = "Failed to download " + c.name + ": ";
    bool logged = false;
    for (const auto& r : logs.records()) {
      if (r.level != log::Level::Error || !r.message.starts_with(prefix)) continue;
      logged = true;
      EXPECT_EQ(r.target, "arvelune_desktop::download::engine");
      // Cases with empty text only need some description after the prefix, because the client
      // writes it.
      if (!c.expected_text.empty())
        EXPECT_EQ(r.message, prefix + c.expected_text);
      else
        EXPECT_GT(r.message.size(), prefix.size());  // the client's description
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(TransferTest, FlatModeNeverReplacesAFileWhileFolderModeReplacesItsOwn) {
  const fs::path destination = run->batch_folder / "x.jpg";
  std::ofstream(destination) << "created by another program";

  // In flat mode a file already at the destination is never replaced: finalizing fails, the
  // temporary file goes and the old contents stay.
  run->flat_mode = true;
  transfer(served("x.jpg", "new bytes", destination));
  EXPECT_EQ(read_file(destination), "created by another program");
  EXPECT_TRUE(partials_in(run->batch_folder).empty());
  EXPECT_EQ(run->failed.load(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "Failed to download x.jpg: Destination already exists at finalize "
                            "(race with another process): " +
                                destination.string()));

  // The blob served above is still served, so file() is enough; completed becomes 1 while failed
  // stays at 1.
  run->flat_mode = false;
  transfer(file("x.jpg", destination));
  EXPECT_EQ(read_file(destination), "new bytes");
  EXPECT_EQ(run->completed.load(), 1u);
}

TEST_F(TransferTest, AFolderLeadingOutsideTheBatchFolderIsRefusedBeforeAnythingIsCreated) {
  arv::test::TempDir elsewhere;
  // The link points outside the batch folder, so any destination through it must be refused.
  fs::create_directory_symlink(elsewhere.path(), run->batch_folder / "link");
  // A link as the file's folder, and links on the way to folders that do not exist yet: no level
  // is created through the link.
  const std::vector<fs::path> destinations = {
      run->batch_folder / "link" / "x.jpg",
      run->batch_folder / "link" / "1001" / "x.jpg",
      run->batch_folder / "link" / "1001" / "a" / "x.jpg",
  };
  for (const auto& destination : destinations) {
    SCOPED_TRACE(destination.string());
    // Read before each transfer, so that each destination must add exactly one failure.
    const auto failed = run->failed.load();
    transfer(served("x.jpg", "bytes", destination));
    EXPECT_EQ(run->failed.load(), failed + 1);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Symlink escape detected: " + destination.string() +
                                                    " resolves outside target dir"));
  }
  // No request and no event across all three refusals: the check happens before the request is
  // sent, and a refused file sends no progress event even though it counts as failed.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(shell.events().empty());

  // A link that stays inside the batch folder is followed, and its missing levels are made.
  fs::create_directory(run->batch_folder / "real");
  // This link stays inside the batch folder, so it is followed and the file lands under `real`.
  fs::create_directory_symlink(run->batch_folder / "real", run->batch_folder / "inside");
  transfer(served("y.jpg", "bytes", run->batch_folder / "inside" / "2002" / "y.jpg"));
  EXPECT_EQ(read_file(run->batch_folder / "real" / "2002" / "y.jpg"), "bytes");
}

TEST_F(TransferTest, ACancelBeforeTheStartCountsNowhere) {
  // The flag is already set when the transfer starts: nothing is requested, created or counted.
  cancel_sender->send(true);
  transfer(served("x.jpg", "bytes", run->batch_folder / "x.jpg"));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(run->completed.load() + run->failed.load(), 0u);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(fs::is_empty(run->batch_folder));
}

TEST_F(TransferTest, ACancelStopsATransferMidBodyOrWaitingAndRemovesItsTemporaryFile) {
  // One body stalls after its first bytes, the other answer never starts: neither sends another
  // chunk, so the cancel must not wait for one (or for the time-out).
  Fault mid_body;
  mid_body.stall_after = 100'000;
  service.add_fault("GET", "/files/body.jpg", mid_body);
  Fault no_head;
  no_head.delay = std::chrono::seconds(30);  // the fake service ends it when it stops
  service.add_fault("GET", "/files/head.jpg", no_head);
  const std::string bytes = file_bytes(400'000, 3);
  auto body = served("body.jpg", bytes, run->batch_folder / "body.jpg");
  auto head = served("head.jpg", bytes, run->batch_folder / "head.jpg");

  // Both transfers run at once under one spawn; `&&` finishes when both have returned.
  auto both = [&]() -> asio::awaitable<void> {
    auto first = download_file(std::move(body), run);
    auto second = download_file(std::move(head), run);
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(first) && std::move(second));
  };
  auto done = asio::co_spawn(rt.executor(), both(), asio::use_future);
  // Two requests and exactly one temporary file: body.jpg is mid-body, while head.jpg has no
  // answer yet and so no temporary file, which puts the cancel at both points.
  ASSERT_TRUE(wait_until([&] {
    return service.requests().size() == 2 && partials_in(run->batch_folder).size() == 1;
  }));
  cancel_sender->send(true);
  // get() waits for both transfers, and it rethrows if either coroutine threw.
  done.get();

  // "Cancelled", not the client's time-out (10 s, shorter than the delayed head's 30 s): the
  // cancel ended both.
  EXPECT_TRUE(fs::is_empty(run->batch_folder));
  // Each cancelled transfer counts once as failed and sends one event, hence two of each.
  EXPECT_EQ(run->failed.load(), 2u);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to download body.jpg: Cancelled"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to download head.jpg: Cancelled"));
  EXPECT_EQ(shell.events().size(), 2u);
}

// Sets the cancel flag the moment a body has wholly arrived, before the transfer has reported
// back to the run.
class CancelAtBodyEnd : public RunObserver {
 public:
  // Refers to the fixture's sender rather than owning it.
  explicit CancelAtBodyEnd(CancelSender& sender) : sender_(sender) {}
  void step(RunStep step, std::string_view) override {
    // Only BodyReceived matters; every other step passes without effect.
    if (step == RunStep::BodyReceived) sender_.send(true);
  }

 private:
  CancelSender& sender_;
};

TEST_F(TransferTest, ACancelAfterTheLastChunkKeepsTheFileAndCountsItCompleted) {
  run->observer = std::make_shared<CancelAtBodyEnd>(*cancel_sender);
  const std::string bytes = file_bytes(300'000, 5);
  const fs::path destination = run->batch_folder / "late.jpg";
  transfer(served("late.jpg", bytes, destination));

  // The flag really was set during the transfer, yet the file whose body had fully arrived is kept
  // and counted as completed.
  EXPECT_TRUE(cancel->borrow());
  EXPECT_EQ(read_file(destination), bytes);
  EXPECT_TRUE(partials_in(run->batch_folder).empty());
  EXPECT_EQ(run->completed.load(), 1u);
  EXPECT_EQ(run->failed.load(), 0u);
  EXPECT_EQ(only_event()["completedFiles"], 1);
}

// Only letter case is ignored: one missing character or a leading space is not trimmed and gives a
// mismatch.
TEST(TransferNames, DigestsIgnoreLetterCaseOnly) {
  EXPECT_TRUE(digests_match("ABCdef01", "abcdef01"));
  EXPECT_FALSE(digests_match("abcdef0", "abcdef01"));
  EXPECT_FALSE(digests_match(" abcdef01", "abcdef01"));
}

}  // namespace
}  // namespace arv::download
