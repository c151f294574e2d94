// A later launch handed over to this running instance.
#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"

namespace arv::app {

// With a notification area, gives window main the focus without showing it: a window hidden by
// the close rule stays hidden until the entry's "open". Without one, the launch is the only way
// back to the window, so it is restored (un-minimised, shown, raised). The arguments and the
// working folder are not used. Main thread.
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace arv::app
