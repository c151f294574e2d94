// The batch service's records: read strictly from its replies (a reply that breaks a rule is
// refused whole) and written back to the page with exactly their own keys, in table order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace arv::download {

struct Batch {
  std::string id;
  std::string status;
  std::string created_at;
  std::optional<std::string> packaged_at;
  std::optional<std::string> submitted_at;
  std::int32_t order_count = 0;
  std::int32_t item_count = 0;
  bool has_manifest = false;
  std::optional<std::string> job_id;
  std::optional<std::string> job_name;
  std::optional<std::string> delivery_mode;
};

struct JobFacet {
  std::string id;
  std::string name;
};

// One page of the batch listing.
struct BatchList {
  std::vector<Batch> batches;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::vector<JobFacet> jobs;
};

struct BatchFile {
  std::string filename;
  std::string url;
  std::string line_type;
  std::optional<std::string> order_id;
  std::optional<std::string> order_number;
  std::int64_t quantity = 0;
  std::optional<std::string> lab_sku;
  std::string suggested_client_path;
  std::optional<std::string> collage_render_id;
  std::optional<std::int64_t> component_photo_count;
  std::optional<std::string> sheet_group_id;
};

struct BatchDetail {
  // The batch as the service describes it, kept whole and untyped (null included).
  nlohmann::json batch;
  std::map<std::string, std::string> download_urls;  // file name -> address
  std::string url_expires_at;
  std::map<std::string, std::string> checksums;  // file name -> SHA-256, hexadecimal
  std::vector<BatchFile> files;
};

// The page's filters of the batch listing; every member optional.
struct BatchListFilters {
  std::optional<std::string> q;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> job_id;
  std::optional<std::string> status;
  std::optional<std::string> delivery;
};

// Reading a service reply body. The error is the reader's detail, for logs and tests; callers
// tell the page only that the body could not be decoded.
Result<BatchList> read_batch_list(std::string_view body);
Result<BatchDetail> read_batch_detail(std::string_view body);

// Reading the `filters` argument of `fetch_batch_list` (the dispatcher treats absent and null as
// none): anything but an object fails with the reader's message ("invalid type: ..., expected
// struct BatchListFilters"), and so does a member that is neither text nor null.
Result<BatchListFilters> read_batch_list_filters(const nlohmann::json& value);

// Writing for the page: every key, in table order; absent optional values as null.
nlohmann::ordered_json to_json(const Batch& batch);
nlohmann::ordered_json to_json(const JobFacet& job);
nlohmann::ordered_json to_json(const BatchList& list);
nlohmann::ordered_json to_json(const BatchFile& file);
nlohmann::ordered_json to_json(const BatchDetail& detail);

}  // namespace arv::download
