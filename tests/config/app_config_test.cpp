/*
 * Checks the application configuration built from the embedded assets and the semantic version
 * parser. The configuration must carry the package identity and version, the main window's size
 * and flags, the tray and updater settings, and a content security policy with no script-src. The
 * version parser accepts a full version with a pre-release and a build part, and rejects a list of
 * malformed strings.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <arvelune/build_config.h>

namespace arv::config {
namespace {

TEST(AppConfig, HoldsTheIdentityWindowAndPolicy) {
  auto c = build_app_config(embedded_assets());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->package.name, "Arvelune Desktop");
  EXPECT_EQ(c->package.version.major, 0u);
  EXPECT_EQ(c->package.version.minor, 7u);
  EXPECT_EQ(c->package.version.patch, 1u);
  EXPECT_EQ(c->package.package_name, "arvelune-desktop");
  EXPECT_EQ(c->identifier, build::kAppIdentifier);
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.url, "index.html");
  EXPECT_EQ(c->window.title, "Arvelune Desktop");
  EXPECT_EQ(std::pair(c->window.width, c->window.height), std::pair(960, 680));
  EXPECT_EQ(std::pair(c->window.min_width, c->window.min_height), std::pair(800, 600));
  EXPECT_TRUE(c->window.center);
  EXPECT_TRUE(c->window.drag_drop_enabled);
  EXPECT_FALSE(c->window.zoom_hotkeys_enabled);
  EXPECT_EQ(c->tray.id, "main");
  EXPECT_EQ(c->tray.image, "icons/icon.png");
  EXPECT_EQ(c->updater.install_mode, "passive");
  // script-src is left out of the configured text; serve_asset adds it for each document, with
  // 'self' and the script hashes.
  EXPECT_TRUE(c->content_security_policy.starts_with("default-src 'self'; connect-src 'self' "));
  EXPECT_EQ(c->content_security_policy.find("script-src"), std::string::npos);
  // This compares addresses, so the configuration must point at the embedded table itself, not at
  // an equal table.
  EXPECT_EQ(c->assets, &embedded_assets());
}

TEST(SemanticVersion, AcceptsOnlyWellFormedVersions) {
  auto v = parse_semantic_version("1.20.3-beta.1+exp");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, "beta.1");
  EXPECT_EQ(v->build, "exp");
  // Each bad string breaks one rule: too few or too many numeric parts, a non-digit, an empty
  // part, a leading zero, or nothing after '-' or '+'.
  for (auto bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "1.2.3.4"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace arv::config
