#include "upload/status_writer.h"

#include <utility>

#include "runtime/blocking.h"

namespace arv::upload {

namespace asio = boost::asio;

asio::awaitable<Status> FileStatusWriter::write(db::FileStatusWrite move) {
  // Shared with the commit that takes the move: a task that stops waiting (cancelled) leaves its
  // move queued, in order, and its answer simply goes unread.
  auto answer = std::make_shared<std::optional<Status>>();
  queued_.push_back(std::move(move));
  queued_answers_.push_back(answer);
  for (;;) {
    if (*answer) co_return std::move(**answer);
    if (committing_) {
      const auto ticket = committed_.ticket();
      co_await committed_.wait(ticket);
      continue;
    }
    // No commit is being written: this task writes the next one, with every move queued so far.
    committing_ = true;
    // Should this task end while its commit runs, the moves it took answer a failure: their
    // tasks neither wait forever nor go on as if written.
    struct EndCommit {
      FileStatusWriter& writer;
      std::vector<std::shared_ptr<std::optional<Status>>> answers;
      ~EndCommit() {
        for (auto& taken : answers)
          if (!*taken) taken->emplace(fail("the status write was interrupted"));
        writer.committing_ = false;
        writer.committed_.notify_all();
      }
    } end_commit{*this, std::exchange(queued_answers_, {})};
    auto job = [moves = std::exchange(queued_, {})] { return db::set_file_statuses(moves); };
    std::vector<Status> results = co_await runtime::run_blocking(runtime_, std::move(job));
    ++commits_;
    for (std::size_t i = 0; i < results.size(); ++i)
      end_commit.answers[i]->emplace(std::move(results[i]));
  }
}

}  // namespace arv::upload
