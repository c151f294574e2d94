/*
 * Builds whole-text case conversion and case-insensitive comparison from the per-byte folds
 * ascii_lower and ascii_upper.
 */
#include "support/ascii.h"

#include <algorithm>

namespace arv {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  // The size test keeps substr in range; an empty prefix always matches.
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  // For "photo.JPG" and ".jpg": 9 >= 4, substr(5) is ".JPG", which folds equal.
  return text.size() >= suffix.size() &&
         ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace arv
