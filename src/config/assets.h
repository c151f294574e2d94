// The page's files as compiled into the program: each file of the page build, Brotli-compressed,
// keyed by its path with a leading "/", plus the script hashes the content security policy names.
// The table is generated at build time (tools/embed-assets); nothing is read from disk at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace arv::config {

struct EmbeddedAsset {
  std::string_view key;  // "/index.html", "/assets/index-....js"
  std::span<const unsigned char> brotli;
};

// Hashes ("'sha256-...'") of the inline scripts of one HTML document.
struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> script_hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;            // sorted by key
  std::span<const std::string_view> script_hashes;  // added to the policy of every HTML document
  std::span<const DocumentHashes> documents;        // inline-script hashes per document

  const EmbeddedAsset* find(std::string_view key) const;
  std::span<const std::string_view> document_hashes(std::string_view key) const;
};

// The page embedded at build time.
const AssetTable& embedded_assets();

}  // namespace arv::config
