#include "platform/color_scheme.h"

#include <gtest/gtest.h>

namespace arv::platform {
namespace {

TEST(ColorScheme, FollowsTheGtkThemeThenTheSettingsFiles) {
  constexpr auto Dark = ColorScheme::Dark;
  constexpr auto Light = ColorScheme::Light;
  const std::string prefer_dark = "[Settings]\ngtk-application-prefer-dark-theme = 1\n";
  const std::string prefer_light = "[Settings]\ngtk-application-prefer-dark-theme=false\n";
  const std::string dark_theme = "[Settings]\ngtk-theme-name=Adwaita-dark\r\n";
  struct Case {
    std::optional<std::string_view> gtk_theme;
    std::vector<std::string> files;
    ColorScheme expected;
  };
  const Case cases[] = {
      {std::nullopt, {}, Light},
      {std::nullopt, {prefer_dark}, Dark},
      {std::nullopt, {"[Settings]\ngtk-application-prefer-dark-theme=true"}, Dark},
      {std::nullopt, {dark_theme}, Dark},
      {std::nullopt, {prefer_light}, Light},
      // The first file that says something decides (GTK 4's before GTK 3's).
      {std::nullopt, {prefer_light, prefer_dark}, Light},
      {std::nullopt, {"[Settings]\ngtk-font-name=Sans 10\n", prefer_dark}, Dark},
      // Only the [Settings] group counts; comments are skipped.
      {std::nullopt, {"[Other]\ngtk-application-prefer-dark-theme=1\n"}, Light},
      {std::nullopt, {"[Settings]\n# gtk-application-prefer-dark-theme=1\n"}, Light},
      // GTK_THEME overrides the files, as it does for GTK programs.
      {"Adwaita:dark", {prefer_light}, Dark},
      {"Adwaita", {prefer_dark}, Light},
      {"", {prefer_dark}, Dark},
  };
  for (const auto& c : cases)
    EXPECT_EQ(color_scheme_from(c.gtk_theme, c.files), c.expected)
        << c.gtk_theme.value_or("-") << " " << (c.files.empty() ? "" : c.files[0]);
}

}  // namespace
}  // namespace arv::platform
