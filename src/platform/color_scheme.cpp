/*
 * Decides light or dark from the GTK_THEME variable and the texts of GTK settings files.
 * desktop_color_scheme gathers the variable and the settings.ini of gtk-4.0, then of gtk-3.0, and
 * color_scheme_from applies the rule to them. A non-empty GTK_THEME decides alone; otherwise each
 * text goes through from_settings in order, and the first that yields a scheme wins.
 */
#include "platform/color_scheme.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/known_folders.h"
#include "support/ascii.h"

namespace arv::platform {
namespace {

// Only trailing carriage returns are stripped, so lines of a file saved with CRLF endings still
// compare equal to "[Settings]".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool names_dark_theme(std::string_view theme) {
  // Case-insensitive, so "Adwaita:dark" and "Adwaita-Dark" both count; a name with "dark" anywhere
  // but the end does not.
  return ascii_iends_with(theme, "-dark") || ascii_iends_with(theme, ":dark");
}

// What one settings.ini says, from its [Settings] group: none when it says nothing.
std::optional<ColorScheme> from_settings(const std::string& text) {
  std::optional<ColorScheme> prefer, theme;
  bool in_settings = false;
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // Any other group header closes the [Settings] group, so its keys are ignored until
      // "[Settings]" appears again.
      in_settings = line == "[Settings]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_settings || eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "gtk-application-prefer-dark-theme") {
      // Any other value, "0" or "yes" say, counts as a preference for light, and a later line with
      // this key overrides an earlier one.
      const bool dark = value == "1" || ascii_iequals(value, "true");
      prefer = dark ? ColorScheme::Dark : ColorScheme::Light;
    } else if (key == "gtk-theme-name" && names_dark_theme(value)) {
      theme = ColorScheme::Dark;
    }
  }
  // A dark preference or a dark theme name wins; for example, prefer 0 with theme "Adwaita-dark"
  // gives Dark. Neither key gives none, so the caller moves on to the next file.
  if (prefer == ColorScheme::Dark || theme) return ColorScheme::Dark;
  return prefer;
}

}  // namespace

ColorScheme color_scheme_from(std::optional<std::string_view> gtk_theme,
                              const std::vector<std::string>& settings_texts) {
  // A set GTK_THEME that names no dark theme gives Light without any file being read.
  if (gtk_theme && !gtk_theme->empty())
    return names_dark_theme(*gtk_theme) ? ColorScheme::Dark : ColorScheme::Light;
  for (const auto& text : settings_texts)
    if (auto said = from_settings(text)) return *said;
  return ColorScheme::Light;
}

ColorScheme desktop_color_scheme() {
  std::optional<std::string_view> gtk_theme;
  if (const char* value = std::getenv("GTK_THEME")) gtk_theme = value;
  std::vector<std::string> texts;
  if (auto config = user_config_dir()) {
    for (const char* version : {"gtk-4.0", "gtk-3.0"}) {
      std::ifstream in(*config / version / "settings.ini");
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      texts.push_back(text.str());
    }
  }
  return color_scheme_from(gtk_theme, texts);
}

}  // namespace arv::platform
