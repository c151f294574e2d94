// The process entry and the run routine: builds the application on the desktop shell from the
// embedded configuration and runs it until the program ends.
#pragma once

namespace arv::app {

// The process entry: calls run() and nothing else.
int app_main(int argc, char** argv);

// Answers the process's exit code: 0 on a normal end or after handing over to a running
// instance, 101 when building the configuration or the application, or the start-up hook, fails.
int run(int argc, char** argv);

}  // namespace arv::app
