/*
 * Builds and edits content security policy text. parse splits the text into Directive records,
 * add_sources appends sources to one directive, and text joins the records back together, so parse
 * followed by text normalises spacing and drops empty directives. configured_policy formats the
 * starting policy from the object-store host and the service base address, which service_domain
 * reduces to a domain.
 */
#include "config/policy.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace arv::config {
namespace {

// Splits on runs of whitespace as std::isspace sees it, so leading, trailing and repeated blanks
// give no empty parts: "  a \t b " gives {"a", "b"}.
std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) parts.emplace_back(s.substr(start, i - start));
  }
  return parts;
}

}  // namespace

Policy Policy::parse(std::string_view text) {
  Policy p;
  size_t start = 0;
  // The bound includes text.size() so that the piece after the last ';' is read. For "a; b" the
  // pieces are "a" and " b"; for "" or "a;" the final empty piece is dropped by the words check.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    auto words = split_blanks(text.substr(start, end - start));
    if (!words.empty()) {
      Directive d{words.front(), {}};
      d.sources.assign(words.begin() + 1, words.end());
      p.directives_.push_back(std::move(d));
    }
    start = end + 1;
  }
  return p;
}

void Policy::add_sources(std::string_view directive, const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  auto it = std::find_if(directives_.begin(), directives_.end(),
                         [&](const Directive& d) { return d.name == directive; });
  if (it == directives_.end()) {
    directives_.push_back({std::string(directive), {}});
    it = directives_.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.emplace_back("'self'");
  it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

std::string Policy::text() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::string service_domain(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (auto colon = url.rfind(':'); colon != std::string_view::npos) url = url.substr(0, colon);
  std::string host(url);
  // A host made only of digits and dots keeps all its labels. Any other host with two dots or more
  // loses its first label: "a.b.c" gives "b.c".
  if (std::count(host.begin(), host.end(), '.') >= 2 &&
      !std::all_of(host.begin(), host.end(),
                   [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); }))
    host.erase(0, host.find('.') + 1);
  return host;
}

std::string configured_policy(std::string_view service_base_url,
                              std::string_view object_store_host) {
  return fmt::format(
      "default-src 'self'; connect-src 'self' https://*.{} https://{}; img-src 'self' data: "
      "https://{}; style-src 'self' 'unsafe-inline'",
      service_domain(service_base_url), object_store_host, object_store_host);
}

}  // namespace arv::config
