/*
 * Serves seeded batch records through three routes on a FakeService: the listing, one batch's
 * detail and a status change. add() registers each file's bytes as a blob route under
 * "/files/{batch index}/{file index}", and detail() turns those paths into presigned-looking
 * addresses on the same server. All handlers check the bearer token first and then read or change
 * the entries under one mutex. Status changes edit the stored summary in place and are also logged
 * in order for status_updates().
 */
#include "support/fake_batches.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "support/sha256.h"

namespace arv::test {
namespace {

using nlohmann::json;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Gives an empty string for a missing member and for a null or non-string one, so filters treat a
// null jobId the same as an absent one.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Cursors hold characters that must be percent-encoded on the way back ("+", "/", "="), so a
// client that sends them raw is caught: a raw "+" reads back as a blank.
std::string make_cursor(std::size_t offset) {
  // Example: offset 40 gives "p+40/==".
  return "p+" + std::to_string(offset) + "/==";
}

std::optional<std::size_t> read_cursor(std::string_view cursor) {
  if (!cursor.starts_with("p+") || !cursor.ends_with("/==")) return std::nullopt;
  // The prefix and suffix take 5 characters, so "p+40/==" (7 characters) leaves the digits "40".
  // Together the two checks need at least 5 characters, so the substring is always in range. Empty
  // or non-numeric digits give nullopt.
  auto digits = cursor.substr(2, cursor.size() - 5);
  std::size_t offset = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return offset;
}

FakeReply error_reply(int status, std::string_view code) {
  return FakeReply::json(json{{"error", code}}.dump(), status);
}

}  // namespace

json FakeBatch::make_summary(std::string id, std::string status, std::string created_at,
                             std::optional<std::string> job_id, std::optional<std::string> job_name,
                             std::optional<std::string> delivery_mode) {
  // A missing optional member becomes JSON null, not an absent key.
  auto optional = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"id", std::move(id)},
              {"status", std::move(status)},
              {"createdAt", created_at},
              {"packagedAt", created_at},
              {"submittedAt", nullptr},
              {"orderCount", 1},
              {"itemCount", 1},
              {"hasManifest", false},
              {"jobId", optional(job_id)},
              {"jobName", optional(job_name)},
              {"deliveryMode", optional(delivery_mode)}};
}

FakeBatches::FakeBatches(FakeService& service, std::optional<std::string> token)
    : service_(service), token_(std::move(token)) {
  service_.route("GET", kListPattern, [this](const FakeRequest& r) { return list(r); });
  service_.route("GET", kBatchPattern, [this](const FakeRequest& r) { return detail(r); });
  service_.route("PATCH", kBatchPattern, [this](const FakeRequest& r) { return update(r); });
}

void FakeBatches::add(FakeBatch batch) {
  std::lock_guard lock(mutex_);
  Entry entry;
  // The index is the entry's position before it is appended, so file paths never collide between
  // batches, even when batch ids repeat.
  const std::size_t index = entries_.size();
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    auto path = "/files/" + std::to_string(index) + "/" + std::to_string(i);
    service_.serve_blob(path, std::make_shared<const std::string>(batch.files[i].content));
    entry.paths.push_back(std::move(path));
  }
  entry.batch = std::move(batch);
  entries_.push_back(std::move(entry));
}

void FakeBatches::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  // A page size of 0 is raised to 1, so paging always moves forward.
  page_size_ = std::max<std::size_t>(size, 1);
}

std::string FakeBatches::file_path(std::string_view batch_id, std::string_view filename) const {
  std::lock_guard lock(mutex_);
  // find returns the first entry with the id, so a later batch with a duplicate id cannot be
  // reached here. An unknown batch or file name gives an empty path.
  if (const Entry* entry = find(batch_id)) {
    for (std::size_t i = 0; i < entry->batch.files.size(); ++i)
      if (entry->batch.files[i].filename == filename) return entry->paths[i];
  }
  return {};
}

std::optional<std::string> FakeBatches::status_of(std::string_view batch_id) const {
  std::lock_guard lock(mutex_);
  if (const Entry* entry = find(batch_id)) return text_member(entry->batch.summary, "status");
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FakeBatches::status_updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

const FakeBatches::Entry* FakeBatches::find(std::string_view batch_id) const {
  for (const auto& entry : entries_)
    if (text_member(entry.batch.summary, "id") == batch_id) return &entry;
  return nullptr;
}

bool FakeBatches::authorized(const FakeRequest& request) const {
  auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return false;
  auto token = header->substr(7);
  // With a token configured only an exact match passes; without one any non-empty bearer token
  // passes.
  return token_ ? token == *token_ : !token.empty();
}

FakeReply FakeBatches::list(const FakeRequest& r) const {
  if (!authorized(r)) return error_reply(401, "unauthorized");
  auto q = r.param("q");
  auto date_from = r.param("dateFrom");
  auto date_to = r.param("dateTo");
  auto job_id = r.param("jobId");
  auto status = r.param("status");
  auto delivery = r.param("delivery");
  std::size_t offset = 0;
  if (auto cursor = r.param("cursor")) {
    auto read = read_cursor(*cursor);
    // A cursor sent with a raw "+" decodes with a blank in its place and fails the prefix check,
    // so the client gets a 400 here.
    if (!read) return error_reply(400, "invalid_cursor");
    offset = *read;
  }

  std::lock_guard lock(mutex_);
  std::vector<const json*> matches;
  for (const auto& entry : entries_) {
    const json& b = entry.batch.summary;
    // Dates compare as the "YYYY-MM-DD" prefix of createdAt, so string order is date order and
    // both bounds are inclusive.
    auto created = text_member(b, "createdAt").substr(0, 10);
    // q matches a case-insensitive substring of either the id or the job name.
    if (q && lower(text_member(b, "id")).find(lower(*q)) == std::string::npos &&
        lower(text_member(b, "jobName")).find(lower(*q)) == std::string::npos)
      continue;
    if (date_from && created < *date_from) continue;
    if (date_to && created > *date_to) continue;
    if (job_id && text_member(b, "jobId") != *job_id) continue;
    if (status && text_member(b, "status") != *status) continue;
    if (delivery && text_member(b, "deliveryMode") != *delivery) continue;
    matches.push_back(&b);
  }

  json page = json::array();
  // Example: with 45 matches and a page size of 20, offset 0 returns 0 to 19 with the cursor
  // "p+20/==", and offset 40 returns 40 to 44 with hasMore false. An offset past the end gives an
  // empty page.
  for (std::size_t i = offset; i < matches.size() && i < offset + page_size_; ++i)
    page.push_back(*matches[i]);
  // The jobs list covers every match, not just this page, with each job id once in order of first
  // appearance. Batches without a jobId are left out.
  json jobs = json::array();
  std::vector<std::string> seen;
  for (const json* b : matches) {
    auto id = text_member(*b, "jobId");
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    jobs.push_back({{"id", id}, {"name", text_member(*b, "jobName")}});
  }
  const bool more = offset + page_size_ < matches.size();
  json reply = {{"batches", std::move(page)}, {"hasMore", more}, {"jobs", std::move(jobs)}};
  if (more) reply["nextCursor"] = make_cursor(offset + page_size_);
  return FakeReply::json(reply.dump());
}

FakeReply FakeBatches::detail(const FakeRequest& r) const {
  if (!authorized(r)) return error_reply(401, "unauthorized");
  std::lock_guard lock(mutex_);
  // Capture 1 is the first group of kBatchPattern, the text after "/batches/".
  const Entry* entry = find(r.captures.at(1));
  if (entry == nullptr) return error_reply(404, "not_found");

  json urls = json::object();
  json checksums = json::object();
  json files = json::array();
  for (std::size_t i = 0; i < entry->batch.files.size(); ++i) {
    const auto& f = entry->batch.files[i];
    // Presigned-style address: the signature rides in the query.
    auto url =
        service_.url(entry->paths[i]) + "?X-Signature=sig" + std::to_string(i) + "&X-Expires=3600";
    urls[f.filename] = url;
    auto digest = sha256_hex(f.content);
    switch (f.digest) {
      case FakeBatchFile::Digest::Correct:
        checksums[f.filename] = digest;
        break;
      case FakeBatchFile::Digest::UpperCase:
        checksums[f.filename] = upper(digest);
        break;
      case FakeBatchFile::Digest::Wrong:
        // Hashing the content with one byte appended gives a well-formed digest that cannot match
        // the served bytes.
        checksums[f.filename] = sha256_hex(f.content + "x");
        break;
      case FakeBatchFile::Digest::Absent:
        break;
    }
    // Four files make up one order: files 0 to 3 belong to order-1 with number 1000, files 4 to 7
    // to order-2 with number 1001.
    files.push_back(
        {{"filename", f.filename},
         {"url", url},
         {"lineType", f.line_type},
         {"orderId", "order-" + std::to_string(i / 4 + 1)},
         {"orderNumber", std::to_string(1000 + i / 4)},
         {"quantity", 1},
         {"labSku", nullptr},
         {"suggestedClientPath", f.relative_path.empty() ? f.filename : f.relative_path},
         {"collageRenderId", nullptr},
         {"componentPhotoCount", nullptr},
         {"sheetGroupId", nullptr}});
  }
  json reply = {{"batch", entry->batch.summary},
                {"downloadUrls", std::move(urls)},
                {"urlExpiresAt", "2099-01-01T00:00:00Z"},
                {"checksums", std::move(checksums)},
                {"files", entry->batch.download_urls_only ? json::array() : std::move(files)}};
  return FakeReply::json(reply.dump());
}

FakeReply FakeBatches::update(const FakeRequest& r) {
  if (!authorized(r)) return error_reply(401, "unauthorized");
  auto body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("status") || !body["status"].is_string())
    return error_reply(400, "invalid_body");
  std::lock_guard lock(mutex_);
  auto id = r.captures.at(1);
  for (auto& entry : entries_) {
    if (text_member(entry.batch.summary, "id") != id) continue;
    // Any string is accepted as the new status. Only the first entry with the id changes, and the
    // change is logged before the reply is built.
    entry.batch.summary["status"] = body["status"];
    updates_.emplace_back(id, body["status"].get<std::string>());
    return FakeReply::json(json{{"id", id}, {"status", body["status"]}}.dump());
  }
  return error_reply(404, "not_found");
}

}  // namespace arv::test
