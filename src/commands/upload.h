// Upload commands around the choice of files: scan_upload_paths sorts dropped or picked paths;
// start_watch_folder, stop_watch_folder and watch_folder_path manage the one watch folder, whose
// task (run here, since it needs activity leases from the update gate) offers newly settled
// images to the page as "watch-folder-files".
//
// Threads: scan_upload_paths and start_watch_folder run on the runtime, their file-system work on
// the blocking pool; stop_watch_folder and watch_folder_path run on the main thread. The watch
// task takes the WatchSeen lock, then the update gate's, then WATCH_FOLDER's, and emits without
// waiting on the main thread. Failures: the page's error texts; the task ends quietly on a failed
// job or a broken lock, leaving its registration in place.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command.h"
#include "support/result.h"
#include "upload/watch.h"
#include "upload/watch_stop.h"

namespace arv::commands {

// The watch folder's listing period.
inline constexpr std::chrono::milliseconds kWatchListingPeriod{2000};

std::span<const Command> upload_commands();

// The body of start_watch_folder, with its period as a parameter.
boost::asio::awaitable<Status> start_watch_folder(
    AppHandle app, std::string path,
    std::chrono::steady_clock::duration period = kWatchListingPeriod);

// The watch task: lists the folder every `period` until the stop signal is raised.
boost::asio::awaitable<void> run_watch_folder_loop(AppHandle app, std::string folder,
                                                   upload::WatchStopReceiver stop,
                                                   upload::SharedWatchSeen seen,
                                                   std::chrono::steady_clock::duration period);

}  // namespace arv::commands
