// The application configuration fixed at build time: identity, the one window, the page's content
// security policy, the tray icon declared to the shell, the updater settings and the embedded page.
// Built once at start (off the main thread, see app/run.cpp) and read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"
#include "support/result.h"

namespace arv::config {

inline constexpr std::string_view kProductTitle = "Arvelune Desktop";
inline constexpr std::string_view kMainWindow = "main";

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;  // the product title
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label{kMainWindow};
  bool create = true;
  std::string url = "index.html";  // an app asset
  std::string title{kProductTitle};
  int width = 960, height = 680;
  int min_width = 800, min_height = 600;
  bool center = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
};

struct TrayIconConfig {
  std::string id{kMainWindow};  // the shell's default id
  std::string image = "icons/icon.png";
  bool menu_on_left_click = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode = "passive";
};

struct AppConfig {
  PackageInfo package;
  std::string identifier;  // reverse-domain name: data folder and single-instance names
  WindowConfig window;
  std::string content_security_policy;
  TrayIconConfig tray;
  UpdaterConfig updater;
  const AssetTable* assets = nullptr;
};

// Assembles the configuration around an asset table. Fails when the version is not a semantic
// version or the identifier is empty.
Result<AppConfig> build_app_config(const AssetTable& assets);

}  // namespace arv::config
