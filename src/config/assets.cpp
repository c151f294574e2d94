/*
 * Looks up the embedded asset table: files by binary search on their key, a document's
 * inline-script hashes by a linear scan.
 */
#include "config/assets.h"

#include <algorithm>

namespace arv::config {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(assets.begin(), assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  // lower_bound relies on the entries being sorted by key. A key that is missing or only bounded
  // by a greater one answers null.
  if (it == assets.end() || it->key != key) return nullptr;
  return &*it;
}

std::span<const std::string_view> AssetTable::document_hashes(std::string_view key) const {
  for (const auto& d : documents)
    if (d.key == key) return d.script_hashes;
  // An unknown document key has no hashes.
  return {};
}

}  // namespace arv::config
