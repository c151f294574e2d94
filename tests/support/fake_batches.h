// The service's batch endpoints as a route set of the fake service: seeded batches, the listing
// with its filters and cursor paging, one batch's detail with presigned-style file addresses
// served by the same server, and status changes. Faults come from FakeService::add_fault on the
// patterns below (for example a 500 on the listing, or a body cut short on one file).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"

namespace arv::test {

struct FakeBatchFile {
  enum class Digest { Correct, UpperCase, Wrong, Absent };

  std::string filename;
  std::string content;        // the bytes served at the file's address
  std::string relative_path;  // `suggestedClientPath`; empty: the file name
  std::string line_type = "PRINT";
  Digest digest = Digest::Correct;  // what `checksums` lists under `filename`
};

struct FakeBatch {
  // The listed `Batch` record (id, status, createdAt, orderCount, ...); the detail's `batch`.
  nlohmann::json summary;
  std::vector<FakeBatchFile> files;
  // Describe the files only through `downloadUrls` (an empty `files` list), as older packagings do.
  bool download_urls_only = false;

  // A `Batch` record with the given members and neutral values for the rest.
  static nlohmann::json make_summary(std::string id, std::string status = "READY_FOR_DOWNLOAD",
                                     std::string created_at = "2026-03-01T09:00:00Z",
                                     std::optional<std::string> job_id = std::nullopt,
                                     std::optional<std::string> job_name = std::nullopt,
                                     std::optional<std::string> delivery_mode = std::nullopt);
};

class FakeBatches {
 public:
  static constexpr const char* kListPattern = "/api/self-fulfill/batches";
  static constexpr const char* kBatchPattern = "/api/self-fulfill/batches/(.+)";

  // Registers the routes on `service`. With a token, requests must carry "Bearer {token}"
  // exactly; without one any non-empty bearer token is accepted (the demo service). Others get
  // 401.
  explicit FakeBatches(FakeService& service, std::optional<std::string> token = std::nullopt);
  FakeBatches(const FakeBatches&) = delete;
  FakeBatches& operator=(const FakeBatches&) = delete;

  void add(FakeBatch batch);
  // Batches per listing page (default 20).
  void set_page_size(std::size_t size);

  // The path at which a file of a batch is served (the detail's address without its query).
  std::string file_path(std::string_view batch_id, std::string_view filename) const;
  // The batch's `status` as the service now has it.
  std::optional<std::string> status_of(std::string_view batch_id) const;
  // Every status change received, in order: (batch id, status).
  std::vector<std::pair<std::string, std::string>> status_updates() const;

 private:
  struct Entry {
    FakeBatch batch;
    std::vector<std::string> paths;  // one per file
  };

  FakeReply list(const FakeRequest& request) const;
  FakeReply detail(const FakeRequest& request) const;
  FakeReply update(const FakeRequest& request);
  bool authorized(const FakeRequest& request) const;
  const Entry* find(std::string_view batch_id) const;  // under mutex_

  FakeService& service_;
  std::optional<std::string> token_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::size_t page_size_ = 20;
  std::vector<std::pair<std::string, std::string>> updates_;
};

}  // namespace arv::test
