// The download run: every file of one batch fetched into its folder, at most `maxConcurrent` at
// once, each checked against its digest; a history row, progress events, the final status and
// its French outcome sentence, the hand-off to the hot folder and the "DOWNLOADED" mark on the
// service.
//
// Below the command layer: the service's address, the source of access tokens and the transfer
// settings come in as parameters, so tests point a run at a loopback fake.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "download/batch_api.h"
#include "download/registries.h"
#include "download/transfer.h"
#include "platform/app_handle.h"
#include "support/result.h"

namespace arv::download {

struct DownloadEnvironment {
  net::ServiceEndpoint service;  // the batch detail and the status mark
  TransferOptions transfer;
  DownloadRegistries* registries = &download_registries();
};

// Runs one whole download of `batch_id` inside the calling task and answers once it has ended:
// success when every file arrived (and reached the hot folder when that is due), else the run's
// text: a French outcome sentence, an English configuration or system error, the batch detail
// request's failure or an authentication code.
boost::asio::awaitable<Status> run_batch_download(AppHandle app, std::string batch_id,
                                                  DownloadEnvironment env);

// The history label of a batch: "{} commandes · {} articles" from its `orderCount` and
// `itemCount` (whole numbers only), either part alone, or none.
std::optional<std::string> format_batch_label(const nlohmann::json& batch);

}  // namespace arv::download
