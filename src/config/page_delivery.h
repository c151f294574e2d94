// Answers the web view's requests for the page's files out of the asset table: path fallbacks,
// Brotli decompression on every request, the content type by extension and, on HTML documents,
// the content security policy with the script hashes added.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/assets.h"
#include "support/result.h"

namespace arv::config {

struct ServedAsset {
  std::string key;                                     // the table entry that answered
  std::string content_type;                            // by extension
  std::string body;                                    // decompressed
  std::optional<std::string> content_security_policy;  // HTML documents only
};

// `path` is the request's path as sent (percent-escapes included, no query). `policy` is the
// configured policy, or none for no header. Fails only when neither the path's entry, its
// fallbacks, nor "/index.html" exist, or when an entry cannot be decompressed.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                std::optional<std::string_view> policy);

// Content type served for a key, by its extension.
std::string content_type_for(std::string_view key);

// Puts the policy into the document as <meta http-equiv="Content-Security-Policy"> right after
// the opening <head> tag, so it governs every script the document loads. For engines that cannot
// send response headers from the app scheme; the text is the same as the header's.
std::string with_policy_meta(std::string_view html, std::string_view policy);

}  // namespace arv::config
