// A later launch handed over to this running instance.
#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"

namespace arv::app {

// Gives window main the focus without showing it: a window hidden by the close rule stays
// hidden. The arguments and the working folder are not used.
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace arv::app
