/*
 * Checks that app_data_dir and user_data_dir use XDG_DATA_HOME only when it is absolute, fall back
 * to HOME/.local/share otherwise, and refuse an empty app id.
 */
#include "platform/known_folders.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace arv::platform {
namespace {

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  // Saves the current value before changing it; a null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset, so the destructor unsets it rather than setting it to an
  // empty string.
  std::optional<std::string> old_;
};

TEST(KnownFolders, DataFolderFollowsTheBaseDirectoryRules) {
  ScopedEnv home("HOME", "/home/studio");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(app_data_dir("com.arvelune.desktop"),
              std::filesystem::path("/data/xdg/com.arvelune.desktop"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/path");  // ignored
    EXPECT_EQ(user_data_dir(), std::filesystem::path("/home/studio/.local/share"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(app_data_dir("id"), std::filesystem::path("/home/studio/.local/share/id"));
    EXPECT_FALSE(app_data_dir(""));
  }
}

}  // namespace
}  // namespace arv::platform
