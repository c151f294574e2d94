// Streamed bodies both ways: large downloads hashed on the way, uploads from files, bodies that
// break off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "fixtures/fake_service.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/non_regular_files.h"
#include "fixtures/temp_dir.h"
#include "net/http_client.h"
#include "net/net_test_util.h"
#include "support/sha256.h"

namespace arv::net {
namespace {

using arv::test::FakeReply;
using arv::test::FakeRequest;
using arv::test::FakeService;
using arv::test::Fault;
using arv::test::random_bytes;
using arv::test::run_coro;
using testing::HasSubstr;

constexpr size_t kMiB = 1024 * 1024;

// The parameter picks the fake's transport: true for TLS, false for plain http.
class LargeDownload : public testing::TestWithParam<bool> {};

// Streams a 50 MiB random blob through a consumer and expects the head callback before any data,
// more than one chunk, every byte, and a running SHA-256 equal to the served blob's digest.
TEST_P(LargeDownload, StreamsFiftyMebibytesWithMatchingDigest) {
  FakeService fake({.tls = GetParam()});
  // Seed 7 makes the blob the same on every run; random_bytes fills it eight bytes per draw and
  // the tail byte by byte.
  auto blob = random_bytes(50 * kMiB, 7);
  fake.serve_blob("/files/big.bin", blob);
  HttpClient client({.ca_file = fake.ca_file()});

  Sha256 hash;
  std::uint64_t received = 0;
  size_t chunks = 0;
  int head_status = 0;
  bool data_before_head = false;
  // The first callback takes each chunk and returns true to keep reading; the second sees status
  // and headers first and returns true to take the body.
  BodyConsumer consumer(
      [&](std::span<const char> chunk) {
        // head_status is still 0 only if a chunk arrives before the head callback, which the test
        // forbids.
        if (head_status == 0) data_before_head = true;
        hash.update(chunk.data(), chunk.size());
        received += chunk.size();
        ++chunks;
        return true;
      },
      [&](const ResponseHead& head) {
        head_status = head.status;
        return true;
      });
  auto r = run_coro(client.stream(Request(fake.url("/files/big.bin")), consumer));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(blob->size()));
  EXPECT_EQ(head_status, 200);
  EXPECT_FALSE(data_before_head);
  EXPECT_EQ(received, blob->size());
  // More than one chunk shows the body was handed over as it came, not buffered whole.
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(hash.finish_hex(), sha256_hex(*blob));
}

// Names the two instances Tls and Plain instead of by index.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, LargeDownload, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Uploads a file of 8 MiB plus 123 bytes with PUT; the fake must see it under a Content-Length,
// without chunked encoding or an Expect header, byte for byte.
TEST(HttpTransfer, PutStreamsAFileUnderItsContentLength) {
  arv::test::TempDir dir;
  auto data = random_bytes(8 * kMiB + 123, 3);
  const auto path = dir / "photo.jpg";
  // The unnamed ofstream is destroyed at the end of this statement, closing and flushing the file
  // before it is opened.
  std::ofstream(path, std::ios::binary)
      .write(data->data(), static_cast<std::streamsize>(data->size()));

  FakeService fake;
  fake.route("PUT", "/store/.*", [](const FakeRequest&) { return FakeReply::text("", 200); });
  HttpClient client({.user_agent = "Arvelune-Windows/0.7.1"});

  auto file = FileBody::open(path);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->size, data->size());
  // The counter is shared: file is moved into the request, so the test keeps its own pointer and
  // reads the count after the send, which must equal the file size.
  file->sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sent = file->sent;
  // The query goes out with the URL, but requests_to below looks the request up by path alone.
  Request request("PUT", fake.url("/store/photo.jpg?X-Sig=abc"));
  request.file_body(std::move(*file), "image/jpeg");
  auto r = run_coro(client.send(std::move(request)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(sent->load(), data->size());

  auto seen = fake.requests_to("/store/photo.jpg");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(data->size()));
  EXPECT_EQ(seen[0].header("Content-Type"), "image/jpeg");
  EXPECT_EQ(seen[0].header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body.size(), data->size());
  EXPECT_EQ(sha256_hex(seen[0].body), sha256_hex(*data));
}

// A 100000-byte file is sent with its size set first below, then above its length.
TEST(HttpTransfer, FileBodySendsExactlyItsSizeAndFailsWhenTheFileIsShorter) {
  arv::test::TempDir dir;
  const std::string content(100000, 'x');
  const auto path = dir / "f.bin";
  std::ofstream(path, std::ios::binary) << content;

  FakeService fake;
  fake.route("PUT", "/put", [](const FakeRequest&) { return FakeReply::text("", 201); });
  HttpClient client;

  // Fewer bytes than the file holds: only those are sent.
  {
    auto file = FileBody::open(path);
    ASSERT_TRUE(file);
    // Overriding size limits the send to the first 4000 bytes.
    file->size = 4000;
    Request request("PUT", fake.url("/put"));
    request.file_body(std::move(*file));
    auto r = run_coro(client.send(std::move(request)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    auto seen = fake.requests_to("/put");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, content.substr(0, 4000));
  }
  // The file ends before the announced size: the request fails, nothing is answered.
  {
    auto file = FileBody::open(path);
    ASSERT_TRUE(file);
    // Announces 5000 bytes more than the file holds; the send must fail with "file shrank" after
    // all 100000 real bytes were counted as sent.
    file->size = content.size() + 5000;
    file->sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto sent = file->sent;
    Request request("PUT", fake.url("/put"));
    request.file_body(std::move(*file));
    auto r = run_coro(client.send(std::move(request)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Other);
    EXPECT_EQ(r.error().message, "file shrank");
    EXPECT_EQ(sent->load(), content.size());
  }
  // A path that does not exist gives an error, not a body.
  EXPECT_FALSE(FileBody::open(dir / "missing.bin"));
}

// Only the regular file at the path itself is opened, and at once: a link there (to a file or to
// nothing), a folder, a FIFO (whose plain open would wait for a writer), a socket or a device is
// "not a regular file".
TEST(HttpTransfer, FileBodyOpensOnlyTheRegularFileAtThePath) {
  arv::test::TempDir dir;
  std::ofstream(dir / "photo.jpg", std::ios::binary) << std::string(1000, 'p');
  std::ofstream(dir / "other.jpg", std::ios::binary) << std::string(1000, 'o');
  std::filesystem::create_symlink(dir / "other.jpg", dir / "link.jpg");
  std::filesystem::create_symlink(dir / "gone.jpg", dir / "dangling.jpg");
  std::filesystem::create_directory(dir / "folder.jpg");
  arv::test::FifoWithWriter fifo(dir / "fifo.jpg");
  ASSERT_TRUE(fifo.created());
  arv::test::BoundSocket socket(dir / "socket.jpg");
  ASSERT_TRUE(socket.bound());

  // dangling.jpg points at gone.jpg, which is never created.
  for (const std::filesystem::path& path :
       {dir / "link.jpg", dir / "dangling.jpg", dir / "folder.jpg", dir / "fifo.jpg",
        dir / "socket.jpg", std::filesystem::path("/dev/null")}) {
    SCOPED_TRACE(path);
    auto file = FileBody::open(path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), FileBodyError::NotRegularFile);
    EXPECT_EQ(file.error().message(), "not a regular file");
  }

  auto file = FileBody::open(dir / "photo.jpg");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->size, 1000u);
  EXPECT_EQ(file->opened.size, 1000u);
  // The stamp read from the open descriptor must equal the one recorded at open time.
  EXPECT_EQ(stamp_of(file->file.get()), file->opened);
  // The stamp follows the file: a later look through the same descriptor sees a change.
  std::ofstream(dir / "photo.jpg", std::ios::binary | std::ios::app) << "more";
  auto later = stamp_of(file->file.get());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size, 1004u);
  // Appending 4 bytes makes the descriptor's stamp show size 1004 and differ from opened.
  EXPECT_NE(*later, file->opened);
}

// Each fault breaks the 1 MiB body at a different point; stream and send must both fail with kind
// Other, and the consumer must not see more than the bytes sent before the break.
TEST(HttpTransfer, BodyCutShortIsAnError) {
  FakeService fake;
  auto blob = random_bytes(1 * kMiB, 5);
  fake.serve_blob("/blob", blob);
  HttpClient client;

  struct Case {
    const char* name;
    Fault fault;
    std::uint64_t bytes_before;  // body bytes the client can see before the failure
    const char* message_part;
  };
  // An empty message_part matches any message, so the two reset cases check only the kind and the
  // byte count.
  const Case cases[] = {
      {"truncated", {.truncate_after = 300000}, 300000, "transfer closed with"},
      {"reset mid-body", {.reset_after = 200000}, 200000, ""},
      {"reset before the head", {.reset_at_once = true}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's fault so each case runs with its own only.
    fake.clear_faults();
    fake.add_fault("GET", "/blob", c.fault);
    std::uint64_t received = 0;
    BodyConsumer consumer([&](std::span<const char> chunk) {
      received += chunk.size();
      return true;
    });
    auto streamed = run_coro(client.stream(Request(fake.url("/blob")), consumer));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, HttpErrorKind::Other);
    EXPECT_THAT(streamed.error().message, HasSubstr(c.message_part));
    EXPECT_LE(received, c.bytes_before);

    // The fault stays in place, so fetching the whole body with send must fail too.
    auto whole = run_coro(client.send(Request(fake.url("/blob"))));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, HttpErrorKind::Other);
  }
  // Without the fault the same client (and engine) fetches the body whole.
  fake.clear_faults();
  auto ok = run_coro(client.send(Request(fake.url("/blob"))));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, *blob);
}

// A head callback returning false skips the 404 body, so stream succeeds with status 404 and no
// chunk; a data callback returning false ends the stream with Aborted after one call.
TEST(HttpTransfer, ConsumerCanSkipTheBodyOrStopIt) {
  FakeService fake;
  fake.route("GET", "/gone", [](const FakeRequest&) { return FakeReply::text("not here", 404); });
  fake.serve_blob("/blob", random_bytes(2 * kMiB));
  HttpClient client;

  bool data_seen = false;
  BodyConsumer skip(
      [&](std::span<const char>) {
        data_seen = true;
        return true;
      },
      [](const ResponseHead& head) { return head.status == 200; });
  auto skipped = run_coro(client.stream(Request(fake.url("/gone")), skip));
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->status, 404);
  EXPECT_FALSE(data_seen);

  size_t calls = 0;
  BodyConsumer stop([&](std::span<const char>) {
    ++calls;
    return false;
  });
  auto stopped = run_coro(client.stream(Request(fake.url("/blob")), stop));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Aborted);
  EXPECT_EQ(calls, 1u);
}

// Holds an 8 MiB streamed body after its first chunk, expects twelve small concurrent sends to
// finish meanwhile with nothing more taken, then resumes the valve and expects the full body and
// digest.
TEST(HttpTransfer, AHeldBodyWaitsForItsValveWhileEveryEngineServesOtherRequests) {
  FakeService fake;
  auto blob = random_bytes(8 * kMiB, 3);
  fake.serve_blob("/held.bin", blob);
  fake.serve_blob("/small.bin", random_bytes(1000, 4));
  HttpClient client;

  auto valve = std::make_shared<BodyValve>();
  std::atomic<bool> holding{true};
  std::atomic<int> holds{0};
  std::atomic<std::uint64_t> received{0};
  Sha256 hash;
  BodyConsumer consumer;
  // The valve is shared with the client so resume() can restart the held body.
  consumer.valve = valve;
  consumer.on_flow = [&](std::span<const char> chunk) {
    // After the first chunk, hold until the test lets the body go on.
    if (received.load() > 0 && holding.load()) {
      ++holds;
      return BodyFlow::Hold;
    }
    hash.update(chunk.data(), chunk.size());
    received += chunk.size();
    return BodyFlow::Taken;
  };
  // run_coro blocks its thread, so the held stream runs on another one while this thread waits and
  // sends more.
  auto held = std::async(std::launch::async, [&] {
    return run_coro(client.stream(Request(fake.url("/held.bin")), consumer));
  });
  // Polls up to 20 seconds for the first Hold; the ASSERT below fails the test if none came.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (holds.load() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(holds.load(), 0);
  const auto at_hold = received.load();

  // Enough requests at once that every engine, the holding one included, serves some.
  std::vector<std::future<Result<Response, HttpError>>> others;
  for (int i = 0; i < 12; ++i)
    others.push_back(std::async(std::launch::async, [&] {
      return run_coro(client.send(Request(fake.url("/small.bin"))));
    }));
  for (auto& other : others) {
    auto r = other.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body.size(), 1000u);
  }
  EXPECT_EQ(received.load(), at_hold);  // nothing taken while held

  holding = false;
  valve->resume();
  auto r = held.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(received.load(), blob->size());
  // A digest over the whole blob means the chunk answered with Hold was offered again after
  // resume.
  EXPECT_EQ(hash.finish_hex(), sha256_hex(*blob));
}

}  // namespace
}  // namespace arv::net
