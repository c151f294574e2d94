/*
 * Builds the page's bootstrap script by wrapping a fixed JavaScript installer around a shell's
 * prelude and transport, and parses the calls transports bring back into PageCall values. The
 * installer defines invoke and listen once per document, and read_page_call reads what invoke
 * sends.
 */
#include "platform/page_api.h"

#include "support/json.h"

namespace arv::platform {
namespace {

// A function expression awaiting its transport factory; page_api_script appends the call. It
// returns at once when window already holds __ARVELUNE__, so a second run keeps the first API.
// Answers settle pending promises by id, and unknown or repeated ids are ignored; an event reaches
// every handler for its name, a throwing handler only logged. listen registers its handler only
// after the service accepts "plugin:event|listen", keyed by the answered id; unlisten acts once
// and swallows its answer's failure.
constexpr std::string_view kApi = R"js(
  (function (makeTransport) {
    "use strict";
    if (Object.prototype.hasOwnProperty.call(window, "__ARVELUNE__")) return;
    // Call ids carry a per-document key, so an answer meant for a document that was reloaded
    // meanwhile never settles a call of the new one.
    const seed = new Uint32Array(2);
    crypto.getRandomValues(seed);
    const documentKey = seed[0].toString(36) + seed[1].toString(36);
    let counter = 0;
    const pending = new Map();
    const handlers = new Map();

    function receive(message) {
      if (message === null || typeof message !== "object") return;
      if (typeof message.event === "string") {
        const listeners = handlers.get(message.event);
        if (!listeners) return;
        for (const handler of Array.from(listeners.values())) {
          try {
            handler(message.payload === undefined ? null : message.payload);
          } catch (error) {
            console.error(error);
          }
        }
        return;
      }
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value === undefined ? null : message.value);
      else call.reject(typeof message.error === "string" ? message.error : String(message.error));
    }

    const transport = makeTransport(receive);

    function invoke(cmd, args) {
      return new Promise(function (resolve, reject) {
        const id = documentKey + ":" + ++counter;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          transport.send({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (error) {
          pending.delete(id);
          reject(String(error && error.message ? error.message : error));
        }
      });
    }

    async function listen(event, handler) {
      if (typeof handler !== "function") throw "listen needs a handler function";
      const name = String(event);
      const id = await invoke("plugin:event|listen", { event: name });
      transport.subscribe(name);
      let listeners = handlers.get(name);
      if (!listeners) handlers.set(name, (listeners = new Map()));
      listeners.set(id, handler);
      let active = true;
      return function unlisten() {
        if (!active) return Promise.resolve();
        active = false;
        listeners.delete(id);
        if (listeners.size === 0 && handlers.get(name) === listeners) handlers.delete(name);
        return invoke("plugin:event|unlisten", { event: name, eventId: id }).then(
          function () {},
          function () {}
        );
      };
    }

    Object.defineProperty(window, "__ARVELUNE__", {
      value: Object.freeze({ invoke: invoke, listen: listen }),
      writable: false,
      configurable: false,
      enumerable: false,
    });
  }))js";

}  // namespace

std::string page_api_script(std::string_view prelude, std::string_view transport) {
  // The outer function gives prelude and installer one private scope. With prelude "P" and
  // transport "T" the text is "(function () {\nP\n" + installer + "(T);\n})();\n".
  std::string s = "(function () {\n";
  s += prelude;
  s += "\n";
  s += kApi;
  s += "(";
  s += transport;
  s += ");\n})();\n";
  return s;
}

Result<PageCall> read_page_call(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed.error()));
  nlohmann::json& call = *parsed;
  if (!call.is_object()) return fail("a call is a JSON object");
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return fail("a call names its command in `cmd`");
  PageCall out;
  out.cmd = cmd->get<std::string>();
  if (auto id = call.find("id"); id != call.end()) out.id = std::move(*id);
  auto args = call.find("args");
  // Only the command's type is checked: `id` is moved out as any JSON value, and `args` passes
  // whatever its type, {} when absent.
  out.args = args != call.end() ? std::move(*args) : nlohmann::json::object();
  return out;
}

}  // namespace arv::platform
