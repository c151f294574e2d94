/*
 * Runs one pass. The files are split into credential chunks, and the files of a chunk that have no
 * asset get credentials in batches. A bounded pool then uploads the chunk before the next chunk
 * starts. request_batch checks each reply's count and stores the credentials together with the
 * session id. run_worker_pool wraps each file in in-flight bookkeeping and folds session-level
 * outcomes into one slot, raising halt. Stop checks between chunks and batches end the pass early.
 */
#include "upload/engine_pass.h"

#include <algorithm>

#include "runtime/bounded.h"
#include "upload/ingest_requests.h"

namespace arv::upload {
namespace {

namespace asio = boost::asio;
using Kind = ApiError::Kind;

// The outcome of a stop: the flags decide, halt alone gives none.
std::optional<UploadSessionOutcome> stop_outcome(const EngineContext& c) {
  // Cancel is checked first, so when both flags are set the outcome is Cancelled.
  if (c.control->cancelled) return UploadSessionOutcome::cancelled();
  if (c.control->paused) return UploadSessionOutcome::paused();
  return std::nullopt;
}

void gather(std::optional<UploadSessionOutcome>& slot, UploadSessionOutcome outcome) {
  // The first outcome fills the slot; later ones are merged into it by merge_step_errors.
  slot = slot ? merge_step_errors(std::move(*slot), std::move(outcome)) : std::move(outcome);
}

std::uint64_t recorded_size(const db::UploadFile& file) {
  // A negative recorded size becomes 0 instead of wrapping to a huge unsigned value.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(file.size_bytes, 0));
}

// How the credentials request of one batch ended.
struct BatchCredentials {
  std::vector<Credential> credentials;  // one per row of the batch, in order
  std::optional<ApiError> file_error;   // the batch's files are given up
  std::optional<FileOutcome> outcome;   // Stopped, or one that ends the pass
};

// Retries the request for one batch until it succeeds, fails for good, or the control stops. The
// session id is read again on each try, since it may have been stored since the last one.
asio::awaitable<BatchCredentials> request_batch(std::shared_ptr<EngineContext> ctx,
                                                std::vector<const db::UploadFile*> rows) {
  EngineContext& c = *ctx;
  std::vector<PresignFile> items;
  for (const auto* row : rows) items.push_back(new_upload_file(row->filename, recorded_size(*row)));

  for (std::uint32_t tries = 0;; ++tries) {
    BatchCredentials result;
    if (c.should_stop()) {
      result.outcome = FileOutcome::stopped();
      co_return result;
    }
    const std::optional<std::string> sid = read_server_session_id(c);
    auto reply = co_await request_credentials_reply(c.client, c.job_id, items, sid);
    if (reply) {
      // A reply whose count does not match the batch gives up the batch's files. Its session id is
      // still stored first when none was known, so a session opened by this request is kept.
      if (auto counted = check_credential_count(*reply, rows.size()); !counted) {
        if (!sid) {
          if (auto kept = store_server_session_id(c, reply->session_id); !kept) {
            result.outcome = file_outcome(kept.error());
            co_return result;
          }
        }
        result.file_error = std::move(counted.error());
        co_return result;
      }
      std::vector<db::FileCredential> pairs;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Credential& credential = reply->credentials[i];
        pairs.push_back(
            {rows[i]->id, credential.asset_id, credential.upload_url, credential.expires_at});
      }
      // The database gets the credentials with both the known and the replied session id before
      // the context learns the id, so a failed write leaves the context unchanged.
      if (auto written = db::store_credentials(c.session_id, sid, reply->session_id, pairs);
          !written) {
        result.outcome = FileOutcome::store(std::move(written.error()));
        co_return result;
      }
      if (!sid) remember_server_session_id(c, reply->session_id);
      result.credentials = std::move(reply->credentials);
      co_return result;
    }

    ApiError e = std::move(reply.error());
    if (e.kind == Kind::SessionClosed && e.session_status == "FINALIZING") {
      result.outcome = FileOutcome::interrupted("session_finalizing");
    } else if (e.kind == Kind::SessionRace) {
      result.outcome = FileOutcome::interrupted("session_race");
    } else if (e.kind == Kind::SessionClosed) {
      result.outcome = FileOutcome::closed(e.code.value_or(""));
    } else if (auto code = fatal_auth_code(e)) {
      result.outcome = FileOutcome::auth(*code);
    } else if (is_unknown_job(e)) {
      // No session can exist for a job the service does not know: the run ends with its answer.
      result.outcome = FileOutcome::closed(e.code.value_or(""));
    } else if (!sid && e.kind != Kind::RateLimited && e.kind != Kind::Unreachable) {
      // The service may have opened a session this program does not know of: never ask twice.
      result.outcome = FileOutcome::interrupted("session_unconfirmed");
    } else if (is_retryable(e)) {
      // wait_to_retry ends the batch as Interrupted once tries reaches kMaxCallRetries, and as
      // Stopped when a flag cuts the sleep; otherwise the loop tries again.
      auto waiting = wait_to_retry(ctx, tries, std::move(e));
      std::optional<FileOutcome> ended = co_await std::move(waiting);
      if (!ended) continue;
      result.outcome = std::move(ended);
    } else {
      result.file_error = std::move(e);
    }
    co_return result;
  }
}

// One task of the pool: the in-flight entry around upload_one_file.
asio::awaitable<FileOutcome> run_pool_task(std::shared_ptr<EngineContext> ctx, db::UploadFile row) {
  EngineContext& c = *ctx;
  if (c.should_stop()) co_return FileOutcome::stopped();
  const std::uint64_t size = recorded_size(row);
  const std::string id = row.id;
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    auto map = c.progress->in_flight.lock();
    // The entry shares the sent counter with the transfer so progress can read bytes while it
    // runs; a poisoned map skips the bookkeeping.
    if (!map.poisoned()) (*map)[id] = InFlightFile{row.filename, size, sent};
  }
  FileOutcome outcome = co_await upload_one_file(ctx, std::move(row), size, sent);
  if (outcome.kind == FileOutcome::Kind::Completed)
    c.progress->completed_bytes += static_cast<std::int64_t>(size);
  {
    auto map = c.progress->in_flight.lock();
    if (!map.poisoned()) map->erase(id);
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<std::optional<UploadSessionOutcome>> run_worker_pool(
    std::vector<db::UploadFile> rows, std::shared_ptr<EngineContext> context) {
  const std::uint32_t concurrency = context->config.concurrency;
  // A concurrency of 0 runs one worker; a setting of 100, for example, is capped to 32.
  const std::size_t limit = concurrency == 0 ? 1 : std::min(concurrency, kMaxUploadWorkers);
  auto slot = std::make_shared<std::optional<UploadSessionOutcome>>();
  auto shared_rows = std::make_shared<std::vector<db::UploadFile>>(std::move(rows));
  runtime::IndexedJob job = [context, slot,
                             shared_rows](std::size_t index) -> asio::awaitable<void> {
    FileOutcome outcome = co_await run_pool_task(context, (*shared_rows)[index]);
    // A stopped task adds Paused or Cancelled from the flags. A stop caused only by halt adds
    // nothing, because the task that raised halt fills the slot itself.
    if (outcome.kind == FileOutcome::Kind::Stopped) {
      if (auto stopped = stop_outcome(*context)) gather(*slot, std::move(*stopped));
    } else if (auto ended = session_outcome(outcome)) {
      // Halt is raised before gathering so tasks not yet started see should_stop and return
      // Stopped.
      context->halt.exchange(true);
      gather(*slot, std::move(*ended));
    }
  };
  co_await runtime::for_each_bounded(shared_rows->size(), limit, std::move(job));
  co_return std::move(*slot);
}

asio::awaitable<std::optional<UploadSessionOutcome>> run_session_step(
    std::vector<db::UploadFile> files, std::shared_ptr<EngineContext> context) {
  EngineContext& c = *context;
  std::vector<PresignFile> items;
  items.reserve(files.size());
  for (const auto& file : files)
    items.push_back(new_upload_file(file.filename, recorded_size(file)));
  const auto ranges = chunk_presign_requests(items, c.config.credentials_chunk_size);

  for (const IndexRange& range : ranges) {
    if (c.should_stop()) co_return std::nullopt;
    std::vector<db::UploadFile> chunk(files.begin() + static_cast<std::ptrdiff_t>(range.start),
                                      files.begin() + static_cast<std::ptrdiff_t>(range.end));
    // Only files without an asset need credentials here; files that already hold one go straight
    // to the pool, where their address is checked or refreshed.
    std::vector<std::size_t> need;
    for (std::size_t i = 0; i < chunk.size(); ++i)
      if (!chunk[i].asset_id) need.push_back(i);
    std::vector<bool> given_up(chunk.size(), false);

    // Each round takes a batch from the front of need. For example, with 5 files needed and no
    // session, one file is asked for first; once its reply stored the session, the other 4 go
    // together.
    while (!need.empty()) {
      // Until the server session is known, one file alone opens it.
      const std::size_t take = server_session_known(c) ? need.size() : 1;
      std::vector<std::size_t> batch(need.begin(),
                                     need.begin() + static_cast<std::ptrdiff_t>(take));
      need.erase(need.begin(), need.begin() + static_cast<std::ptrdiff_t>(take));
      std::vector<const db::UploadFile*> rows;
      for (std::size_t i : batch) rows.push_back(&chunk[i]);

      BatchCredentials got = co_await request_batch(context, rows);
      if (got.outcome) {
        // A stopped batch ends the pass with the flag's outcome, or with none when only halt was
        // set.
        if (got.outcome->kind == FileOutcome::Kind::Stopped) co_return stop_outcome(c);
        co_return session_outcome(*got.outcome);
      }
      if (got.file_error) {
        const std::string reason = file_error_message(*got.file_error);
        // Each file of a given-up batch is marked failed in memory and in the database, counted,
        // and left out of the pool.
        for (std::size_t i : batch) {
          chunk[i].status = "failed";
          (void)db::set_file_failed(chunk[i], reason);  // the file is given up anyway
          ++c.progress->failed_files;
          given_up[i] = true;
        }
        continue;
      }
      // The credentials are copied onto the chunk's rows so the tasks start with the new address.
      for (std::size_t k = 0; k < batch.size(); ++k) {
        db::UploadFile& row = chunk[batch[k]];
        row.asset_id = got.credentials[k].asset_id;
        row.upload_url = got.credentials[k].upload_url;
        row.url_expires_at = got.credentials[k].expires_at;
      }
    }

    std::vector<db::UploadFile> to_upload;
    for (std::size_t i = 0; i < chunk.size(); ++i)
      if (!given_up[i]) to_upload.push_back(std::move(chunk[i]));
    auto gathered = co_await run_worker_pool(std::move(to_upload), context);
    // Any gathered session outcome ends the pass before later chunks start.
    if (gathered) co_return gathered;
    // A stop seen after the pool finished also skips the remaining chunks.
    if (c.should_stop()) co_return std::nullopt;
  }
  co_return std::nullopt;
}

}  // namespace arv::upload
