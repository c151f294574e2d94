/*
 * Turns the batch service's reply bodies into the typed records of records.h, and writes those
 * records back as ordered JSON for the page. Each body is parsed by parse_strict in mark mode, so
 * a repeated key survives parsing as a marker value. The readers then refuse that marker wherever
 * a value is kept whole or its keys matter, using duplicate_field for a named member or
 * refuse_marked for a whole subtree. Per-struct field readers are composed by the two public entry
 * points, so one bad field refuses the whole reply. The to_json writers build ordered_json
 * objects, so keys come out in the order they are assigned.
 */
#include "download/records.h"

#include "support/json.h"

namespace arv::download {
namespace {

using arv::json::json;
using nlohmann::ordered_json;

// Reads an object whose members are all text into a map keyed by member name. A member that is not
// text fails through as_string, and an empty object gives an empty map.
Result<std::map<std::string, std::string>> read_text_map(const json& value) {
  if (auto object = arv::json::expect_object(value, "a map"); !object) return fail(object.error());
  // Its keys are file names: a name given twice leaves no telling which address or digest holds.
  if (auto single = arv::json::refuse_marked(value); !single) return fail(single.error());
  std::map<std::string, std::string> out;
  for (const auto& [key, member] : value.items()) {
    std::string text;
    ARV_READ(text, arv::json::as_string(member));
    // refuse_marked has already refused repeated keys, so emplace never meets a key twice here and
    // silently drops nothing.
    out.emplace(key, std::move(text));
  }
  return out;
}

// Required members are read with field and the nullable ones with optional_field into
// std::optional, in the order the struct declares them.
Result<Batch> read_batch(const json& v) {
  if (auto object = arv::json::expect_object(v, "struct Batch"); !object)
    return fail(object.error());
  Batch b;
  ARV_READ(b.id, arv::json::field<std::string>(v, "id"));
  ARV_READ(b.status, arv::json::field<std::string>(v, "status"));
  ARV_READ(b.created_at, arv::json::field<std::string>(v, "createdAt"));
  ARV_READ(b.packaged_at, arv::json::optional_field<std::string>(v, "packagedAt"));
  ARV_READ(b.submitted_at, arv::json::optional_field<std::string>(v, "submittedAt"));
  ARV_READ(b.order_count, arv::json::field<std::int32_t>(v, "orderCount"));
  ARV_READ(b.item_count, arv::json::field<std::int32_t>(v, "itemCount"));
  ARV_READ(b.has_manifest, arv::json::field<bool>(v, "hasManifest"));
  ARV_READ(b.job_id, arv::json::optional_field<std::string>(v, "jobId"));
  ARV_READ(b.job_name, arv::json::optional_field<std::string>(v, "jobName"));
  ARV_READ(b.delivery_mode, arv::json::optional_field<std::string>(v, "deliveryMode"));
  return b;
}

Result<JobFacet> read_job_facet(const json& v) {
  if (auto object = arv::json::expect_object(v, "struct JobFacet"); !object)
    return fail(object.error());
  JobFacet job;
  ARV_READ(job.id, arv::json::field<std::string>(v, "id"));
  ARV_READ(job.name, arv::json::field<std::string>(v, "name"));
  return job;
}

Result<BatchFile> read_batch_file(const json& v) {
  if (auto object = arv::json::expect_object(v, "struct BatchFile"); !object)
    return fail(object.error());
  BatchFile f;
  ARV_READ(f.filename, arv::json::field<std::string>(v, "filename"));
  ARV_READ(f.url, arv::json::field<std::string>(v, "url"));
  ARV_READ(f.line_type, arv::json::field<std::string>(v, "lineType"));
  ARV_READ(f.order_id, arv::json::optional_field<std::string>(v, "orderId"));
  ARV_READ(f.order_number, arv::json::optional_field<std::string>(v, "orderNumber"));
  // The quantity is required and read as 64-bit, while componentPhotoCount is the only optional
  // number.
  ARV_READ(f.quantity, arv::json::field<std::int64_t>(v, "quantity"));
  ARV_READ(f.lab_sku, arv::json::optional_field<std::string>(v, "labSku"));
  ARV_READ(f.suggested_client_path, arv::json::field<std::string>(v, "suggestedClientPath"));
  ARV_READ(f.collage_render_id, arv::json::optional_field<std::string>(v, "collageRenderId"));
  ARV_READ(f.component_photo_count,
           arv::json::optional_field<std::int64_t>(v, "componentPhotoCount"));
  ARV_READ(f.sheet_group_id, arv::json::optional_field<std::string>(v, "sheetGroupId"));
  return f;
}

// A defaulted list: absent gives an empty list, null is refused.
template <class T, class Reader>
Result<std::vector<T>> defaulted_list(const json& object, std::string_view key, Reader reader) {
  // A null from find means the key is absent, which yields an empty list. For example, a detail
  // reply with no "files" member gives detail.files empty.
  const json* member = arv::json::find(object, key);
  if (member == nullptr) return std::vector<T>{};
  // The marker is checked before list_with, so a repeated key is reported as a duplicate of this
  // key rather than as a failure of the list's contents.
  if (arv::json::is_repeated_marker(*member)) return fail(arv::json::duplicate_field(key));
  return arv::json::list_with(*member, reader);
}

}  // namespace

Result<BatchList> read_batch_list(std::string_view body) {
  json v;
  // Marking repeated keys instead of rejecting them at parse time lets each reader decide where a
  // repeat matters and report it by name.
  ARV_READ(v, arv::json::parse_strict(body, arv::json::RepeatedKeys::mark));
  if (auto object = arv::json::expect_object(v, "struct BatchList"); !object)
    return fail(object.error());
  BatchList list;
  // "batches" is required, and each element goes through read_batch, so one malformed batch
  // refuses the whole page.
  ARV_READ(list.batches, arv::json::field_with(v, "batches", [](const json& m) {
             return arv::json::list_with(m, read_batch);
           }));
  ARV_READ(list.next_cursor, arv::json::optional_field<std::string>(v, "nextCursor"));
  // A page without "hasMore" reads as having no more batches.
  ARV_READ(list.has_more, arv::json::defaulted_field<bool>(v, "hasMore", false));
  ARV_READ(list.jobs, defaulted_list<JobFacet>(v, "jobs", read_job_facet));
  return list;
}

Result<BatchDetail> read_batch_detail(std::string_view body) {
  json v;
  ARV_READ(v, arv::json::parse_strict(body, arv::json::RepeatedKeys::mark));
  if (auto object = arv::json::expect_object(v, "struct BatchDetail"); !object)
    return fail(object.error());
  BatchDetail detail;
  // "batch" is found by hand rather than through field: it must be present, but any JSON value,
  // null included, is accepted and kept.
  const json* batch = arv::json::find(v, "batch");
  if (batch == nullptr) return fail(arv::json::missing_field("batch"));
  if (arv::json::is_repeated_marker(*batch)) return fail(arv::json::duplicate_field("batch"));
  // Kept whole and passed on, and the run reads its status: no repeated key anywhere inside.
  if (auto single = arv::json::refuse_marked(*batch); !single) return fail(single.error());
  detail.batch = *batch;
  ARV_READ(detail.download_urls, arv::json::field_with(v, "downloadUrls", read_text_map));
  ARV_READ(detail.url_expires_at, arv::json::field<std::string>(v, "urlExpiresAt"));
  // "checksums" is optional: when absent, detail.checksums stays empty; when present, it must be a
  // map of text like downloadUrls.
  if (const json* checksums = arv::json::find(v, "checksums")) {
    if (arv::json::is_repeated_marker(*checksums))
      return fail(arv::json::duplicate_field("checksums"));
    ARV_READ(detail.checksums, read_text_map(*checksums));
  }
  ARV_READ(detail.files, defaulted_list<BatchFile>(v, "files", read_batch_file));
  return detail;
}

// Takes an already parsed value rather than a body, so no repeated-key marking applies. Each
// member is optional and read through optional_field.
Result<BatchListFilters> read_batch_list_filters(const nlohmann::json& v) {
  if (auto object = arv::json::expect_object(v, "struct BatchListFilters"); !object)
    return fail(object.error());
  BatchListFilters f;
  ARV_READ(f.q, arv::json::optional_field<std::string>(v, "q"));
  ARV_READ(f.date_from, arv::json::optional_field<std::string>(v, "dateFrom"));
  ARV_READ(f.date_to, arv::json::optional_field<std::string>(v, "dateTo"));
  ARV_READ(f.job_id, arv::json::optional_field<std::string>(v, "jobId"));
  ARV_READ(f.status, arv::json::optional_field<std::string>(v, "status"));
  ARV_READ(f.delivery, arv::json::optional_field<std::string>(v, "delivery"));
  return f;
}

// Every optional goes through or_null, so the page always sees every key. For example, a Batch
// without a job id writes "jobId": null.
ordered_json to_json(const Batch& b) {
  ordered_json out = ordered_json::object();
  out["id"] = b.id;
  out["status"] = b.status;
  out["createdAt"] = b.created_at;
  out["packagedAt"] = arv::json::or_null(b.packaged_at);
  out["submittedAt"] = arv::json::or_null(b.submitted_at);
  out["orderCount"] = b.order_count;
  out["itemCount"] = b.item_count;
  out["hasManifest"] = b.has_manifest;
  out["jobId"] = arv::json::or_null(b.job_id);
  out["jobName"] = arv::json::or_null(b.job_name);
  out["deliveryMode"] = arv::json::or_null(b.delivery_mode);
  return out;
}

ordered_json to_json(const JobFacet& job) {
  ordered_json out = ordered_json::object();
  out["id"] = job.id;
  out["name"] = job.name;
  return out;
}

ordered_json to_json(const BatchList& list) {
  ordered_json out = ordered_json::object();
  // The array is created first so that an empty list still writes "batches": []; without it, the
  // loop would never touch the key and it would be missing.
  out["batches"] = ordered_json::array();
  for (const auto& b : list.batches) out["batches"].push_back(to_json(b));
  out["nextCursor"] = arv::json::or_null(list.next_cursor);
  out["hasMore"] = list.has_more;
  out["jobs"] = ordered_json::array();
  for (const auto& j : list.jobs) out["jobs"].push_back(to_json(j));
  return out;
}

ordered_json to_json(const BatchFile& f) {
  ordered_json out = ordered_json::object();
  out["filename"] = f.filename;
  out["url"] = f.url;
  out["lineType"] = f.line_type;
  out["orderId"] = arv::json::or_null(f.order_id);
  out["orderNumber"] = arv::json::or_null(f.order_number);
  out["quantity"] = f.quantity;
  out["labSku"] = arv::json::or_null(f.lab_sku);
  out["suggestedClientPath"] = f.suggested_client_path;
  out["collageRenderId"] = arv::json::or_null(f.collage_render_id);
  out["componentPhotoCount"] = arv::json::or_null(f.component_photo_count);
  out["sheetGroupId"] = arv::json::or_null(f.sheet_group_id);
  return out;
}

ordered_json to_json(const BatchDetail& d) {
  ordered_json out = ordered_json::object();
  // nlohmann::json keeps object members sorted by key, so the untyped batch comes out with its
  // members in ascending byte order.
  out["batch"] = ordered_json(d.batch);
  // A std::map iterates in key order, so the download addresses come out sorted by file name.
  out["downloadUrls"] = ordered_json(d.download_urls);
  out["urlExpiresAt"] = d.url_expires_at;
  // An absent "checksums" member in the reply left the map empty, which writes an empty object
  // here.
  out["checksums"] = ordered_json(d.checksums);
  out["files"] = ordered_json::array();
  for (const auto& f : d.files) out["files"].push_back(to_json(f));
  return out;
}

}  // namespace arv::download

#undef ARV_READ
