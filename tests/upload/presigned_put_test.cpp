// The presigned PUT against the fake object store: the size check before any connection, the
// streamed body the store checks, the store's refusals, a file that shrinks mid-body, a stalled
// store, an abandoned transfer, and no presigned query in any failure text.
#include "upload/presigned_put.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/fake_upload.h"
#include "fixtures/files.h"
#include "fixtures/non_regular_files.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/sockets.h"
#include "fixtures/temp_dir.h"
#include "runtime/blocking.h"
#include "upload/api_error_printer.h"

namespace arv::upload {
namespace {

using namespace std::chrono_literals;
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

class PresignedPutTest : public ::testing::Test {
 protected:
  PresignedPutTest() { upload.add_job(test::FakeUpload::make_job("job-1", "First")); }

  ApiClient client() {
    ApiClientSettings s;
    s.base_url = service.base_url();
    s.access_token = []() -> boost::asio::awaitable<Result<std::string, auth::AuthError>> {
      co_return std::string("tok");
    };
    return new_api_client(std::move(s));
  }

  // A file of `size` bytes and the presigned address the fake issued for it.
  Credential credential_for(const std::string& name, std::size_t size) {
    test::write_file(dir / name, pattern(size));
    auto reply = test::run_coro(
        request_credentials(client(), "job-1", {new_upload_file(name, size)}, std::nullopt));
    EXPECT_TRUE(reply) << debug_text(reply.error());
    return reply ? reply->credentials.at(0) : Credential{};
  }

  Result<void, ApiError> put(const Credential& c, const std::string& name, std::uint64_t size,
                             Counter sent = nullptr, TransferLimits limits = {}) {
    return test::run_on(rt, put_presigned_file(rt, client(), c.upload_url, dir / name,
                                               std::string(mime_type_for_name(name)), size,
                                               std::move(sent), limits));
  }

  std::size_t store_calls() const { return service.requests_to("/store/" + asset_of_last).size(); }

  runtime::Runtime rt;
  test::TempDir dir;
  test::FakeService service;
  test::FakeUpload upload{service};
  std::string asset_of_last;
};

TEST_F(PresignedPutTest, StreamsExactlyTheRecordedBytes) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{3'000'000}}) {
    SCOPED_TRACE(size);
    const std::string name = "p" + std::to_string(size) + ".JPG";
    auto c = credential_for(name, size);
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto done = put(c, name, size, sent);
    ASSERT_TRUE(done) << debug_text(done.error());
    EXPECT_EQ(sent->load(), size);
    auto stored = upload.stored();
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const auto& o) { return o.asset_id == c.asset_id; });
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(it->bytes, pattern(size));
    EXPECT_EQ(it->content_type, "image/jpeg");
    auto request = service.requests_to("/store/" + c.asset_id).back();
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("Content-Length"), std::to_string(size));
    EXPECT_EQ(request.header("User-Agent"), upload_user_agent());
  }
}

TEST_F(PresignedPutTest, LocalFileFailuresSendNothing) {
  auto c = credential_for("a.jpg", 10);
  asset_of_last = c.asset_id;
  auto grown = put(c, "a.jpg", 9);
  EXPECT_EQ(grown.error(), ApiError::local_file("size changed (9 → 10 bytes)"));
  auto shrunk = put(c, "a.jpg", 11);
  EXPECT_EQ(shrunk.error(), ApiError::local_file("size changed (11 → 10 bytes)"));
  auto missing = put(c, "gone.jpg", 10);
  EXPECT_EQ(missing.error(), ApiError::local_file("not found"));
  EXPECT_EQ(store_calls(), 0u);
}

// What lies at the path when the transfer opens it is sent only when it is the regular file
// itself: anything put there since it was recorded fails at once, before any connection. A link is
// not followed even to a readable file of the recorded size; a FIFO is not waited on.
TEST_F(PresignedPutTest, OnlyTheRegularFileAtThePathIsSent) {
  auto c = credential_for("a.jpg", 10);
  asset_of_last = c.asset_id;
  test::write_file(dir / "elsewhere.txt", std::string(10, 's'));  // the recorded size
  const std::filesystem::path photo = dir / "a.jpg";
  struct Case {
    const char* what;
    std::function<void()> swap_in;
  };
  std::optional<test::FifoWithWriter> fifo;
  std::optional<test::BoundSocket> socket;
  const Case cases[] = {
      {"link to a file of the same size",
       [&] { std::filesystem::create_symlink(dir / "elsewhere.txt", photo); }},
      {"folder", [&] { std::filesystem::create_directory(photo); }},
      {"fifo", [&] { ASSERT_TRUE(fifo.emplace(photo).created()); }},
      {"socket", [&] { ASSERT_TRUE(socket.emplace(photo).bound()); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove_all(photo);
    k.swap_in();
    EXPECT_EQ(put(c, "a.jpg", 10).error(), ApiError::local_file("not a regular file"));
    fifo.reset();
    socket.reset();
  }
  EXPECT_EQ(put(c, "/dev/null", 10).error(), ApiError::local_file("not a regular file"));
  EXPECT_EQ(store_calls(), 0u);
}

// The store received every byte of the recorded size, but the file changed before it answered (it
// was still being written): the transfer fails, so a half-written file is never confirmed.
TEST_F(PresignedPutTest, AFileThatChangesWhileItIsSentFails) {
  using Change = std::function<void(const std::filesystem::path&)>;
  auto later_mtime = [](const std::filesystem::path& p) {
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + 2s);
  };
  struct Case {
    const char* what;
    Change change;
  };
  const Case cases[] = {
      {"grows",
       [](const auto& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "tail"; }},
      {"rewritten at the same size",
       [&](const auto& p) {
         test::write_file(p, std::string(5000, 'z'));
         later_mtime(p);
       }},
      {"touched", later_mtime},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "c" + std::to_string(n++) + ".jpg";
    auto c = credential_for(name, 5000);
    upload.on_store([&](const test::FakeRequest& r) {
      if (r.captures.at(1) == c.asset_id) k.change(dir / name);
    });
    auto done = put(c, name, 5000);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), ApiError::local_file("file changed while sending"));
    auto request = service.requests_to("/store/" + c.asset_id);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].body, pattern(5000));  // exactly the recorded bytes, as they were
  }
  upload.on_store(nullptr);
}

TEST_F(PresignedPutTest, StoreRefusals) {
  struct Case {
    test::Fault fault;
    ApiError expected;
  };
  const Case cases[] = {
      {{.status = 403}, ApiError::storage(403)},
      {{.status = 500}, ApiError::storage(500)},
      {{.status = 429}, ApiError::rate_limited(0)},
      {{.status = 429, .retry_after = "7200"}, ApiError::rate_limited(3600)},
      {{.status = 429, .retry_after = "12"}, ApiError::rate_limited(12)},
      {{.status = 429, .retry_after = "Wed, 21 Oct 2026 07:28:00 GMT"}, ApiError::rate_limited(0)},
  };
  auto c = credential_for("a.jpg", 1000);
  for (const auto& k : cases) {
    SCOPED_TRACE(debug_text(k.expected));
    test::Fault fault = k.fault;
    fault.times = 1;
    upload.inject_store(fault);
    auto done = put(c, "a.jpg", 1000);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), k.expected);
  }
  // An expired address is the store's refusal too.
  upload.expire_upload_urls();
  EXPECT_EQ(put(c, "a.jpg", 1000).error(), ApiError::storage(403));
}

TEST_F(PresignedPutTest, FileThatShrinksWhileSendingIsANetworkFailure) {
  const std::size_t size = 16'000'000;
  auto c = credential_for("big.jpg", size);
  upload.inject_store({.read_drip = 2ms});
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto running = boost::asio::co_spawn(
      rt.executor(),
      put_presigned_file(rt, client(), c.upload_url, dir / "big.jpg", "image/jpeg", size, sent),
      boost::asio::use_future);
  while (sent->load() == 0) std::this_thread::sleep_for(1ms);
  std::filesystem::resize_file(dir / "big.jpg", 1000);
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ApiError::Kind::Network);
  EXPECT_NE(done.error().message.find("file shrank"), std::string::npos) << done.error().message;
  EXPECT_LT(sent->load(), size);
}

TEST_F(PresignedPutTest, FilesOneAfterTheOtherShareOneConnection) {
  std::vector<Credential> credentials;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
    credentials.push_back(credential_for(name, 5000));
  // The store answers with a body (as an object store may): it is read and the connection kept.
  service.route("PUT", test::FakeUpload::kStorePattern, [](const test::FakeRequest&) {
    return test::FakeReply::text(std::string(2000, 'x'), 201);
  });
  const char* names[] = {"a.jpg", "b.jpg", "c.jpg"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto done = put(credentials[i], names[i], 5000);
    EXPECT_TRUE(done) << debug_text(done.error());
  }
  std::set<int> ports;
  for (const auto& r : service.requests())
    if (r.method == "PUT") ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u);

  // A reply body beyond what is read does not change the head's verdict.
  service.route("PUT", test::FakeUpload::kStorePattern, [](const test::FakeRequest&) {
    return test::FakeReply::text(std::string(1 << 20, 'x'), 200);
  });
  EXPECT_TRUE(put(credentials[0], "a.jpg", 5000));
  service.route("PUT", test::FakeUpload::kStorePattern, [](const test::FakeRequest&) {
    return test::FakeReply::text(std::string(1 << 20, 'x'), 403);
  });
  EXPECT_EQ(put(credentials[0], "a.jpg", 5000).error(), ApiError::storage(403));
}

// The store's head decides, also when the body it announces never comes: the transfer is not
// held for it (no stall, no time-out), and the connection left waiting for it is given up.
TEST_F(PresignedPutTest, TheHeadDecidesWhenTheAnnouncedBodyNeverComes) {
  struct Case {
    int status;
    std::optional<ApiError> expected;
  };
  const Case cases[] = {
      {200, std::nullopt},
      {403, ApiError::storage(403)},
      {429, ApiError::rate_limited(0)},
  };
  auto c = credential_for("a.jpg", 1000);
  const TransferLimits limits{.stall = 1000ms, .overall = 60s};
  std::size_t closes = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    upload.inject_store(
        {.status = k.status, .body = std::string(100, 'x'), .stall_after = 0, .times = 1});
    auto done = put(c, "a.jpg", 1000, nullptr, limits);
    if (k.expected) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *k.expected);
    } else {
      EXPECT_TRUE(done) << debug_text(done.error());
    }
    EXPECT_TRUE(service.wait_for_peer_closes(++closes, 10s));
  }
  // The next file goes out on a fresh connection.
  EXPECT_TRUE(put(c, "a.jpg", 1000, nullptr, limits));
}

// A store that answers before it read the body, whether it keeps the connection, says it will
// close it, or closes it at once: a 2xx cannot mean it holds the file, so the transfer fails (and
// is tried again like any failed one); a refusal read before the connection ended keeps its
// meaning. A store that answers once it has read the last byte took the file.
class PresignedPutEarlyAnswer : public PresignedPutTest,
                                public ::testing::WithParamInterface<test::EarlyAnswerEnd> {};

TEST_P(PresignedPutEarlyAnswer, IsNoSuccessBeforeTheWholeBodyWasSent) {
  const test::EarlyAnswerEnd end = GetParam();
  struct Case {
    int status;
    ApiError expected;
  };
  std::vector<Case> cases = {
      {200, ApiError::network("the store answered before the whole file was sent")},
      {201, ApiError::network("the store answered before the whole file was sent")},
  };
  // A socket closed at once resets the client's sends, which may fail before the answer is read:
  // then only the kind of failure is certain, and a refusal cannot be told from the reset.
  const bool reset = end == test::EarlyAnswerEnd::Close;
  if (!reset) {
    cases.push_back({403, ApiError::storage(403)});
    cases.push_back({429, ApiError::rate_limited(0)});
  }
  const std::size_t size = 32'000'000;  // more than the socket buffers hold
  auto c = credential_for("big.jpg", size);
  asset_of_last = c.asset_id;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    upload.inject_store({.status = k.status, .answer_after_read = 0, .early_end = end, .times = 1});
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto done = put(c, "big.jpg", size, sent);
    ASSERT_FALSE(done);
    if (reset)
      EXPECT_EQ(done.error().kind, ApiError::Kind::Network) << debug_text(done.error());
    else
      EXPECT_EQ(done.error(), k.expected);
    EXPECT_LT(sent->load(), size);
  }
  // Nothing of it reached the store; the next attempt sends it whole.
  EXPECT_TRUE(upload.stored().empty());
  auto whole = put(c, "big.jpg", size);
  ASSERT_TRUE(whole) << debug_text(whole.error());
  EXPECT_EQ(store_calls(), cases.size() + 1);
  ASSERT_EQ(upload.stored().size(), 1u);
  EXPECT_EQ(upload.stored()[0].bytes, pattern(size));
}

TEST_P(PresignedPutEarlyAnswer, RightAfterTheLastByteIsASuccess) {
  const std::size_t size = 2'000'000;
  auto c = credential_for("a.jpg", size);
  upload.inject_store({.answer_after_read = size, .early_end = GetParam(), .times = 1});
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto done = put(c, "a.jpg", size, sent);
  EXPECT_TRUE(done) << debug_text(done.error());
  EXPECT_EQ(sent->load(), size);
}

INSTANTIATE_TEST_SUITE_P(StoreEnds, PresignedPutEarlyAnswer,
                         ::testing::Values(test::EarlyAnswerEnd::KeepOpen,
                                           test::EarlyAnswerEnd::ConnectionClose,
                                           test::EarlyAnswerEnd::Close),
                         ::testing::PrintToStringParamName());

// A kept-alive connection that the store resets mid-body: the transfer fails, and the file is
// not sent again behind the caller's back.
TEST_F(PresignedPutTest, AStoreResetMidBodyIsOneFailedTransfer) {
  const std::size_t size = 2'000'000;
  auto c = credential_for("big.jpg", size);
  asset_of_last = c.asset_id;
  ASSERT_TRUE(put(c, "big.jpg", size));  // leaves its connection for the next file
  ASSERT_EQ(store_calls(), 1u);
  upload.inject_store({.read_reset_after = 1000, .times = 1});
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto reset = put(c, "big.jpg", size, sent);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, ApiError::Kind::Network) << debug_text(reset.error());
  EXPECT_EQ(store_calls(), 2u);
  EXPECT_LE(sent->load(), size);
}

TEST_F(PresignedPutTest, StalledStoreEndsTheTransferAndFreesTheConnection) {
  const std::size_t size = 32'000'000;  // more than the socket buffers hold
  auto c = credential_for("big.jpg", size);
  upload.inject_store({.read_stall_after = 0});
  TransferLimits limits{.stall = 1000ms, .overall = 60s};
  auto done = put(c, "big.jpg", size, nullptr, limits);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), ApiError::network("stalled for 1s"));

  EXPECT_EQ(TransferLimits{}.stall, 120s);
  EXPECT_EQ(stall_check_period(120s), 15s);
  EXPECT_EQ(stall_check_period(40ms), 10ms);
}

TEST_F(PresignedPutTest, OverallLimitWithoutAReplyIsTimedOut) {
  auto c = credential_for("a.jpg", 100);
  upload.inject_store({.delay = 5s, .times = 1});
  TransferLimits limits{.stall = 60s, .overall = 300ms};
  EXPECT_EQ(put(c, "a.jpg", 100, nullptr, limits).error(), ApiError::network("timed out"));
}

TEST_F(PresignedPutTest, AbandonedTransferFreesItsConnection) {
  const std::size_t size = 32'000'000;
  auto c = credential_for("big.jpg", size);
  upload.inject_store({.read_stall_after = 0});
  auto race = [&]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto transfer = put_presigned_file(rt, client(), c.upload_url, dir / "big.jpg", "image/jpeg",
                                       size, nullptr);
    auto stop = runtime::sleep_for(200ms);
    auto winner = co_await (std::move(transfer) || std::move(stop));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(test::run_on(rt, race()));
  EXPECT_TRUE(upload.stored().empty());
  // Our end of the connection is closed once the caller gave up. (The store cannot see it: a peer
  // that reads nothing never receives the close queued behind the unsent body.)
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (test::connected_sockets(std::nullopt, service.port()).size() > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::connected_sockets(std::nullopt, service.port()).size(), 0u);
}

TEST_F(PresignedPutTest, NoPresignedQueryInFailureTexts) {
  auto c = credential_for("big.jpg", 2'000'000);
  const std::string query = c.upload_url.substr(c.upload_url.find('?') + 1);
  ASSERT_FALSE(query.empty());
  upload.inject_store({.read_reset_after = 1000});
  auto reset = put(c, "big.jpg", 2'000'000);
  ASSERT_FALSE(reset);
  EXPECT_EQ(debug_text(reset.error()).find(query), std::string::npos) << debug_text(reset.error());
  EXPECT_EQ(debug_text(reset.error()).find("signature"), std::string::npos);

  // An address the client refuses outright names itself in libcurl's words, query removed.
  auto refused =
      test::run_on(rt, put_presigned_file(rt, client(), "ftp://example.invalid/x?signature=secret",
                                          dir / "big.jpg", "image/jpeg", 2'000'000, nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug_text(refused.error()).find("secret"), std::string::npos)
      << debug_text(refused.error());
}

}  // namespace
}  // namespace arv::upload
