// The script every shell puts into the page before the page's own script runs. It defines
//
//   window.__ARVELUNE__ = {
//     invoke(cmd, args) -> Promise      // resolves with the answer, rejects with the error text
//     listen(event, handler) -> Promise<unlisten>   // handler(payload) per event;
//                                                   // unlisten() -> Promise<void>
//   }
//
// frozen and not writable. `listen` is carried as the service command "plugin:event|listen"
// (and "plugin:event|unlisten"), so it passes the same permission check as any service call.
//
// The transport differs per shell. `transport` is a JavaScript expression evaluating to a
// function that takes `receive(message)` and returns {send(message), subscribe(event)}:
// send({id, cmd, args}) delivers a call; receive() gets {id, ok, value | error} answers and
// {event, payload} events; subscribe(event) is told of each event name listened to. `prelude` is
// script text run first in the same private scope (for example the transport's library).
//
// Builds text only: callable from any thread, never fails.
//
// read_page_call reads one call as a transport carries it, for every shell alike. Pure, any
// thread; failures are texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace arv::platform {

std::string page_api_script(std::string_view prelude, std::string_view transport);

// {"id": any, "cmd": text, "args": any}: `id` may be absent (transports that answer each call on
// its own request have none), `args` absent means {}. The text is read by the strict reader:
// nesting deeper than its bound is refused before anything copies or walks the value, and so is
// a key given twice (a page's JSON.stringify never writes one).
struct PageCall {
  std::optional<nlohmann::json> id;
  std::string cmd;
  nlohmann::json args;
};
Result<PageCall> read_page_call(std::string_view text);

}  // namespace arv::platform
