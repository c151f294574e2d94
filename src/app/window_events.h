// The window-close rule: while an upload session runs, closing the window keeps the program and
// tells the user, in the language of the settings, that the upload goes on in the background.
// With a notification area the window hides (its entry's "open" brings it back); without one the
// window is minimised instead, since nothing could show a hidden window again.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell.h"

namespace arv::app {

enum class WindowEvent { CloseRequested, Other };

inline constexpr std::string_view kCloseNoticeTitle = "Arvelune";
inline constexpr std::string_view kCloseNoticeEn =
    "The upload continues in the background. Reopen Arvelune from the notification area.";
inline constexpr std::string_view kCloseNoticeFr =
    "Le téléversement continue en arrière-plan. Rouvrez Arvelune depuis la zone de notification.";

// Answers true when the close is prevented (the window was hidden or minimised instead). Called
// on the main thread; never fails.
bool handle_window_event(platform::Shell& shell, const std::string& label, WindowEvent event);

}  // namespace arv::app
