// Hand-off of a completed batch to the hot folder that the lab's print software watches: every
// file of the batch folder, flattened into the hot folder's subfolder named after the batch, images
// first and manifests last. A copy from an earlier run is replaced only when the new copy
// succeeds and is put back when it fails.
//
// The print software picks up whatever appears, so each file appears complete: it is written
// under a hidden temporary name, made durable and renamed. Leftover temporary files of an
// interrupted download are never handed over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"

namespace arv::runtime {
class Runtime;
}

namespace arv::hotfolder {

// Copies the files below `batch_folder` (canonical) into `hot_folder`/`batch_id`. Every file
// system operation runs on the runtime's blocking pool, one after the other. Answers success or
// the failure text.
boost::asio::awaitable<Status> copy_batch_to_hot_folder(runtime::Runtime& runtime,
                                                        std::string batch_id,
                                                        std::filesystem::path batch_folder,
                                                        std::string hot_folder);

// Why `hot_folder` cannot take copies of batches downloaded into `download_folder`, or none when it
// can: it must be absolute, and neither be the download folder, lie inside it nor contain it (the
// copy would then walk or replace downloaded batches). Paths are compared component by component
// as given: lexically at save, resolved at copy time. Pure; any thread.
std::optional<std::string> hot_folder_refusal(const std::filesystem::path& hot_folder,
                                              const std::filesystem::path& download_folder);

// Whether a file of this name is a manifest: its lower-cased name begins with "manifest.",
// "manifest_" or "fulfillment_" and ends in ".txt", ".csv" or ".xml".
bool is_manifest_name(std::string_view name);

}  // namespace arv::hotfolder
