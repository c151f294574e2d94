#include "download/batch_api.h"

#include <array>

#include "support/encoding.h"

namespace arv::download {
namespace {

// White space by Unicode's White_Space property, as UTF-8 sequences.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (auto ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        trimmed = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        trimmed = true;
      }
    }
  }
  return text;
}

}  // namespace

std::string build_batch_list_url(std::string_view base_url,
                                 const std::optional<std::string>& cursor,
                                 const std::optional<BatchListFilters>& filters) {
  static const BatchListFilters kNone;
  const BatchListFilters& f = filters ? *filters : kNone;
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 7> candidates = {
      {
          {"q", &f.q},
          {"dateFrom", &f.date_from},
          {"dateTo", &f.date_to},
          {"jobId", &f.job_id},
          {"status", &f.status},
          {"delivery", &f.delivery},
          {"cursor", &cursor},
      }};
  std::string url = std::string(base_url) + "/api/self-fulfill/batches";
  char separator = '?';
  for (const auto& [key, value] : candidates) {
    if (!*value) continue;
    auto trimmed = trim_white_space(**value);
    if (trimmed.empty()) continue;
    url += separator;
    url += key;
    url += '=';
    url += percent_encode(trimmed);
    separator = '&';
  }
  return url;
}

std::string build_batch_url(std::string_view base_url, std::string_view batch_id) {
  return std::string(base_url) + "/api/self-fulfill/batches/" + percent_encode(batch_id);
}

}  // namespace arv::download
