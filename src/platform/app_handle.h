// What the core needs of the running program: the shell (window, events to the page, dialogs,
// default handler) and the asynchronous runtime. Built by the run routine or a test harness and
// passed down by value; both referenced objects outlive every command and task that holds one.
#pragma once

namespace arv::platform {
class Shell;
}
namespace arv::runtime {
class Runtime;
}

namespace arv {

struct AppHandle {
  platform::Shell& shell;
  runtime::Runtime& runtime;
};

}  // namespace arv
