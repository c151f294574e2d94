// The page's content security policy: the configured text and the editing the page delivery
// does to it (sources added to a directive) before it serves a document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace arv::config {

// Placeholders a served document may carry where a fresh nonce goes.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ARVELUNE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ARVELUNE_STYLE_NONCE__";

class Policy {
 public:
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };

  // Directives separated by ";", each a name and sources separated by blanks; empty ones dropped.
  static Policy parse(std::string_view text);

  // When `sources` is not empty: makes sure the directive exists, adds "'self'" to it when it lacks
  // it, then the sources in order.
  void add_sources(std::string_view directive, const std::vector<std::string>& sources);

  // Directives joined with "; ", each its name and sources joined with single blanks.
  std::string text() const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The configured policy: default-src, connect-src, img-src and style-src for the given service
// base address (its domain with every subdomain may be connected to) and object-store host.
std::string configured_policy(std::string_view service_base_url,
                              std::string_view object_store_host);

// The domain whose subdomains the policy admits for a service base address: its host without
// the first label when the host has three labels or more ("app.arvelune.example" gives
// "arvelune.example"), else the host itself.
std::string service_domain(std::string_view service_base_url);

}  // namespace arv::config
