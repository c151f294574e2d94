#include "upload/status_writer.h"

#include <utility>

#include "runtime/blocking.h"

namespace arv::upload {

namespace asio = boost::asio;

asio::awaitable<Status> FileStatusWriter::write(db::FileStatusWrite move) {
  const std::uint64_t id = next_id_++;
  queued_ids_.push_back(id);
  queued_.push_back(std::move(move));
  for (;;) {
    if (auto answer = answers_.find(id); answer != answers_.end()) {
      Status status = std::move(answer->second);
      answers_.erase(answer);
      co_return status;
    }
    if (committing_) {
      const auto ticket = committed_.ticket();
      co_await committed_.wait(ticket);
      continue;
    }
    // No commit is being written: this task writes the next one, with every move queued so far.
    committing_ = true;
    // Also when this task is cancelled while the commit runs: the moves it took then answer a
    // failure, so that their tasks neither wait forever nor go on as if written.
    struct EndCommit {
      FileStatusWriter& writer;
      std::vector<std::uint64_t> ids;
      ~EndCommit() {
        for (std::uint64_t taken : ids)
          writer.answers_.try_emplace(taken, fail("the status write was interrupted"));
        writer.committing_ = false;
        writer.committed_.notify_all();
      }
    } end_commit{*this, std::exchange(queued_ids_, {})};
    const auto& ids = end_commit.ids;
    auto job = [moves = std::exchange(queued_, {})] { return db::set_file_statuses(moves); };
    std::vector<Status> answers = co_await runtime::run_blocking(runtime_, std::move(job));
    ++commits_;
    for (std::size_t i = 0; i < ids.size(); ++i) answers_.emplace(ids[i], std::move(answers[i]));
  }
}

}  // namespace arv::upload
