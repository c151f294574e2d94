#include "upload/status_writer.h"

#include <utility>

#include "runtime/blocking.h"

namespace arv::upload {

namespace asio = boost::asio;

asio::awaitable<Status> FileStatusWriter::write(db::FileStatusWrite move) {
  const std::uint64_t id = next_id_++;
  queued_ids_.push_back(id);
  queued_.push_back(std::move(move));
  // A task that stops waiting (cancelled) leaves its move queued, in order; its answer is then
  // dropped instead of kept.
  struct ForgetUnlessAnswered {
    FileStatusWriter& writer;
    std::uint64_t id;
    bool answered = false;
    ~ForgetUnlessAnswered() {
      if (!answered && writer.answers_.erase(id) == 0) writer.abandoned_.insert(id);
    }
  } forget{*this, id};
  for (;;) {
    if (auto answer = answers_.find(id); answer != answers_.end()) {
      Status status = std::move(answer->second);
      answers_.erase(answer);
      forget.answered = true;
      co_return status;
    }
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
      std::vector<std::uint64_t> ids;
      ~EndCommit() {
        for (std::uint64_t taken : ids)
          if (writer.abandoned_.erase(taken) == 0)
            writer.answers_.try_emplace(taken, fail("the status write was interrupted"));
        writer.committing_ = false;
        writer.committed_.notify_all();
      }
    } end_commit{*this, std::exchange(queued_ids_, {})};
    auto job = [moves = std::exchange(queued_, {})] { return db::set_file_statuses(moves); };
    std::vector<Status> answers = co_await runtime::run_blocking(runtime_, std::move(job));
    ++commits_;
    const auto ids = std::exchange(end_commit.ids, {});
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (abandoned_.erase(ids[i]) == 0) answers_.emplace(ids[i], std::move(answers[i]));
  }
}

}  // namespace arv::upload
