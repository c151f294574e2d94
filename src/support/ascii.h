// ASCII case rules for names and codes that the program compares without regard to letter case
// (file extensions, header names, hex digits, Windows names). Only A-Z and a-z fold; every other
// byte, UTF-8 sequences included, is compared as it is. Pure functions, any thread, no failures.
#pragma once

#include <string>
#include <string_view>

namespace arv {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

// Equal when the texts differ only in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
bool ascii_iends_with(std::string_view text, std::string_view suffix);

}  // namespace arv
