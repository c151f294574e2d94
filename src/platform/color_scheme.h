// The desktop's light or dark preference, which the window hands to its web engine so that the
// page's prefers-color-scheme follows it. On this platform the stand-in for the system setting
// is the GTK desktop settings: the GTK_THEME variable ("Adwaita:dark"), then settings.ini of
// GTK 4, then of GTK 3, in the user's configuration folder (gtk-application-prefer-dark-theme,
// or a theme name that ends in "-dark"). Nothing found means light.
// Threads: any. Failures: none (an unreadable file counts as absent).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arv::platform {

enum class ColorScheme { Light, Dark };

// Reads the environment and the settings files.
ColorScheme desktop_color_scheme();

// The rule on given inputs: the value of GTK_THEME, if set, then the texts of the settings
// files in order of precedence; the first that says something decides.
ColorScheme color_scheme_from(std::optional<std::string_view> gtk_theme,
                              const std::vector<std::string>& settings_texts);

}  // namespace arv::platform
