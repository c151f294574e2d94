// Download commands: start_download and retry_download run one whole batch download and answer
// when it has ended; cancel_download asks a running one to stop. All three run on the runtime. A
// run holds the update gate's busy guard from start to end, so an update never installs during
// a download; failures are "UPDATE_INSTALLING", "Download failed: {}" or "Retry failed: {}".
#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command.h"
#include "download/engine.h"
#include "support/result.h"

namespace arv::commands {

std::span<const Command> download_commands();

// Where the commands' runs find the service: the build's base address, and access tokens from
// the sign-in's token gate (its failures as the authentication codes).
download::DownloadEnvironment download_environment();

// The bodies of start_download and retry_download with the environment as a parameter, so a run
// can be pointed elsewhere than the build's service. Fail with "UPDATE_INSTALLING" (nothing
// registered) while the update gate is closed, else with the prefix and the run's text.
boost::asio::awaitable<Status> start_download(AppHandle app, std::string batch_id,
                                              download::DownloadEnvironment env);
boost::asio::awaitable<Status> retry_download(AppHandle app, std::string batch_id,
                                              download::DownloadEnvironment env);

}  // namespace arv::commands
