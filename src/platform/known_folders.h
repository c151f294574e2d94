// Per-user folders. On this platform the roaming application-data folder is $XDG_DATA_HOME
// (default ~/.local/share).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace arv::platform {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the home folder from the
// password database when $HOME is unset); none when no home folder can be found.
std::optional<std::filesystem::path> user_data_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the home folder as above).
std::optional<std::filesystem::path> user_config_dir();

// The program's data folder: user_data_dir() joined with the application identifier.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

}  // namespace arv::platform
