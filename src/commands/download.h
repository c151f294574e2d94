// Download commands: start_download and retry_download run one whole batch download and answer
// when it has ended; cancel_download asks a running one to stop.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/dispatch.h"
#include "download/engine.h"
#include "support/result.h"

namespace arv::commands {

// Where the commands' runs find the service: the build's base address, and access tokens from
// the sign-in's token gate (its failures as the authentication codes).
download::DownloadEnvironment download_environment();

// Holds the update gate's busy guard for the whole run, so an update never installs during a
// download. Fails with "UPDATE_INSTALLING" (nothing registered) while the gate is closed, or
// with "Download failed: {}" holding the run's text.
boost::asio::awaitable<Status> start_download(app::AppHandle app, std::string batch_id,
                                              download::DownloadEnvironment env);
// The same run; its failure reads "Retry failed: {}".
boost::asio::awaitable<Status> retry_download(app::AppHandle app, std::string batch_id,
                                              download::DownloadEnvironment env);
// Sets the cancel flag of the batch's run if it is transferring; otherwise changes nothing.
boost::asio::awaitable<void> cancel_download(std::string batch_id);

}  // namespace arv::commands
