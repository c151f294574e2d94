/*
 * Turns one page call into exactly one answer. Bridge::call wraps the reply so it fires at most
 * once and always from the main thread. It sends non-service commands to the dispatcher, and sends
 * "plugin:" service commands through the permission check into service_call. service_call compares
 * the name against a fixed list and carries it out with the shell: events, dialogs, notifications,
 * window queries, identity constants and link opening. The anonymous helpers decode keys from the
 * JSON arguments and build the error texts, which name the key, the command without its service
 * prefix and the actual JSON type. The listener counter is the only state kept from one call to
 * the next.
 */
#include "app/bridge.h"

#include <cctype>
#include <string_view>

#include <arvelune/build_config.h>

#include "config/app_config.h"
#include "support/log.h"
#include "support/utf8.h"

namespace arv::app {
namespace {

using nlohmann::json;

// Drops everything up to and including the first '|', so "plugin:dialog|open" gives "open". With
// no '|', find returns npos, and npos + 1 wraps to 0, so the whole name is kept.
std::string_view bare_name(std::string_view cmd) {
  return cmd.substr(cmd.find('|') + 1);
}

// Reports signed and unsigned integers as "integer" where the library would say "number". An error
// for 5 therefore reads "invalid type: integer", while 1.5 still reads "number".
std::string type_name(const json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer";
  return v.type_name();
}

// The returned pointer points into `args` and is valid only while `args` lives. An `args` that is
// not an object counts as missing every key.
Result<const json*> arg(const json& args, const char* key, std::string_view cmd) {
  if (!args.is_object() || !args.contains(key))
    return failf("command {} missing required key {}", bare_name(cmd), key);
  return &args.at(key);
}

// Only a JSON string is accepted. A number, null, array or object gives, for example, "invalid
// args `path` for command `open`: invalid type: integer, expected a string".
Result<std::string> string_arg(const json& args, const char* key, std::string_view cmd) {
  auto v = arg(args, key, cmd);
  if (!v) return fail(v.error());
  if (!(*v)->is_string())
    return failf("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key,
                 bare_name(cmd), type_name(**v));
  return (*v)->get<std::string>();
}

// An optional key: absent or null gives the fallback; another type is an error.
template <class T>
Result<T> optional_arg(const json& object, const char* key, T fallback, std::string_view cmd,
                       bool (json::*is_type)() const noexcept, const char* expected) {
  // Null is treated like absence, so {"title": null} yields the fallback instead of a type error.
  // A non-object `object` also yields the fallback for every key.
  if (!object.is_object() || !object.contains(key) || object.at(key).is_null()) return fallback;
  const json& v = object.at(key);
  // is_type is a pointer to one of json's member predicates, called through `.*`. This lets one
  // template serve both the string and the boolean checks.
  if (!(v.*is_type)())
    return failf("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key,
                 bare_name(cmd), type_name(v), expected);
  return v.get<T>();
}

Result<std::string> optional_string(const json& o, const char* key, std::string fallback,
                                    std::string_view cmd) {
  return optional_arg<std::string>(o, key, std::move(fallback), cmd, &json::is_string, "a string");
}

Result<bool> optional_bool(const json& o, const char* key, bool fallback, std::string_view cmd) {
  return optional_arg<bool>(o, key, fallback, cmd, &json::is_boolean, "a boolean");
}

Result<platform::OpenDialogOptions> open_options(const json& args, std::string_view cmd) {
  // The empty object must outlive `o`, which may bind to it. An "options" value that is missing or
  // is not an object is treated as absent, so every option takes its default.
  const json empty = json::object();
  const json& o = args.is_object() && args.contains("options") && args["options"].is_object()
                      ? args["options"]
                      : empty;
  platform::OpenDialogOptions opts;
  auto title = optional_string(o, "title", "", cmd);
  auto directory = optional_bool(o, "directory", false, cmd);
  auto multiple = optional_bool(o, "multiple", false, cmd);
  auto default_path = optional_string(o, "defaultPath", "", cmd);
  // All four options are decoded before any is checked. The strings are tested before the
  // booleans, so when several are wrong, the error reported is the first failing one in the order
  // title, defaultPath, directory, multiple.
  for (auto* r : {&title, &default_path})
    if (!*r) return fail(r->error());
  for (auto* r : {&directory, &multiple})
    if (!*r) return fail(r->error());
  opts.title = *title;
  opts.directory = *directory;
  opts.multiple = *multiple;
  // An empty defaultPath cannot be told apart from an absent one; both leave opts.default_path
  // unset.
  if (!default_path->empty()) opts.default_path = *default_path;
  if (o.contains("filters") && !o["filters"].is_null()) {
    // A present, non-null "filters" must be an array. An object or a string here is an error, not
    // a default.
    if (!o["filters"].is_array())
      return failf("invalid args `filters` for command `{}`: expected a list", bare_name(cmd));
    for (const json& f : o["filters"]) {
      platform::FileFilter filter;
      // A filter entry that is not an object gets the empty name, because optional_string sees no
      // keys in it. Only a non-string "name" makes a filter fail.
      auto name = optional_string(f, "name", "", cmd);
      if (!name) return fail(name.error());
      filter.name = *name;
      // Non-string extensions are skipped. A missing or non-array "extensions" leaves the list
      // empty, and the filter is still added.
      if (f.is_object() && f.contains("extensions") && f["extensions"].is_array())
        for (const json& e : f["extensions"])
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      opts.filters.push_back(std::move(filter));
    }
  }
  return opts;
}

Result<platform::ConfirmOptions> confirm_options(const json& args, std::string_view cmd,
                                                 bool yes_no) {
  // "message" is required. The defaults are the product title, kind "info", and the labels Yes/No
  // when yes_no is set or OK/Cancel otherwise.
  auto message = string_arg(args, "message", cmd);
  if (!message) return fail(message.error());
  platform::ConfirmOptions opts;
  opts.message = *message;
  auto title = optional_string(args, "title", std::string(config::kProductTitle), cmd);
  auto kind = optional_string(args, "kind", "info", cmd);
  auto ok_label = optional_string(args, "okLabel", yes_no ? "Yes" : "OK", cmd);
  auto cancel_label = optional_string(args, "cancelLabel", yes_no ? "No" : "Cancel", cmd);
  // All four strings are decoded first, then checked in this order; the first failure is the one
  // answered.
  for (auto* r : {&title, &kind, &ok_label, &cancel_label})
    if (!*r) return fail(r->error());
  opts.title = *title;
  opts.kind = *kind;
  opts.ok_label = *ok_label;
  opts.cancel_label = *cancel_label;
  return opts;
}

using Answer = Result<nlohmann::ordered_json>;
using ojson = nlohmann::ordered_json;

// Success becomes JSON null, so commands with no value still answer something the page can await.
Answer from_status(const Status& s) {
  if (!s) return fail(s.error());
  return ojson(nullptr);
}

// Whether a link may go to the system's handler: a web, e-mail or telephone address with a word
// character and then any character but a line break after its scheme. Read by hand: the standard
// library's regular expressions recurse once per character and overflow the stack on a long text.
bool openable_link(std::string_view target) {
  // Casting to unsigned char keeps bytes above 0x7F from reaching isalnum as negative values,
  // which is undefined behaviour.
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (!target.starts_with(scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    if (rest.size() >= 2 && word(rest[0]) && rest[1] != '\n' && rest[1] != '\r') return true;
  }
  return false;
}

}  // namespace

// An empty name is refused, and each byte must be an ASCII letter or digit or one of "-/:_".
// "download/progress" passes, while "a b" fails on the space.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
          c == '_'))
      return false;
  return true;
}

Bridge::Bridge(platform::Shell& shell, Dispatcher dispatcher)
    : shell_(shell), dispatcher_(std::move(dispatcher)) {}

void Bridge::call(const config::CallOrigin& origin, const std::string& cmd, json args,
                  Reply reply) {
  // Every answer reaches the page from the main thread, whichever thread produced it; a second
  // answer to the same call is dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures a raw shell pointer and a shared flag. Every copy of `answer`, including
  // one carried to another thread by the dispatcher, shares the same once-only state.
  platform::Shell* shell = &shell_;
  Reply answer = [shell, answered, reply = std::move(reply)](Answer r) {
    // exchange returns the old value. The first caller sees false and posts; any later caller sees
    // true and returns. Because of the post, even an immediate answer reaches `reply` only after
    // call returns.
    if (answered->exchange(true)) return;
    shell->post_to_main([reply, r = std::move(r)]() mutable { reply(std::move(r)); });
  };

  try {
    if (!config::is_service_command(cmd)) {
      // A missing dispatcher is handled like one that answers false. Both give the not-found text.
      if (!dispatcher_ || !dispatcher_(cmd, std::move(args), answer))
        answer(failf("Command {} not found", utf8::echo(cmd)));
      return;
    }
    // The permission table is consulted only for service commands, before any of their arguments
    // are read.
    if (auto allowed = config::check_service_command(cmd, origin); !allowed) {
      answer(fail(allowed.error()));
      return;
    }
    service_call(cmd, args, answer);
  } catch (const std::exception& e) {
    log::error(log::kApp, "command {} failed: {}", utf8::echo(cmd), e.what());
    answer(failf("command {} failed: {}", utf8::echo(cmd), e.what()));
  }
}

void Bridge::service_call(const std::string& cmd, const json& args, Reply reply) {
  // Events.
  if (cmd == "plugin:event|listen") {
    auto event = string_arg(args, "event", cmd);
    if (!event) return reply(fail(event.error()));
    if (!valid_event_name(*event)) return reply(failf("invalid event name {}", utf8::echo(*event)));
    // Ids come from a counter that starts at 1 and is only incremented; a uint32_t wraps to 0
    // after 2^32 listens. The id is not stored.
    return reply(ojson(++next_listener_));
  }
  if (cmd == "plugin:event|unlisten") {
    // unlisten requires only that "event" is a string. The name is not validated and the id is not
    // read.
    auto event = string_arg(args, "event", cmd);
    if (!event) return reply(fail(event.error()));
    return reply(ojson(nullptr));
  }
  if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    auto event = string_arg(args, "event", cmd);
    if (!event) return reply(fail(event.error()));
    if (!valid_event_name(*event)) return reply(failf("invalid event name {}", utf8::echo(*event)));
    // A missing "payload" is emitted as null. emit_to takes the same path as emit, and no target
    // is read from args.
    shell_.emit(*event, args.contains("payload") ? ojson(args["payload"]) : ojson(nullptr));
    return reply(ojson(nullptr));
  }

  // Dialogs: answered when the user closes them, without a nested event loop.
  if (cmd == "plugin:dialog|open") {
    auto opts = open_options(args, cmd);
    if (!opts) return reply(fail(opts.error()));
    // multiple is copied out before opts is moved into the shell, so the callback can still shape
    // the answer.
    const bool multiple = opts->multiple;
    return shell_.open_dialog(std::move(*opts),
                              [reply, multiple](std::optional<std::vector<std::string>> paths) {
                                // A cancelled dialog (nullopt) or an empty selection answers null.
                                // With multiple, the page gets the whole list as an array;
                                // otherwise it gets only the first path as a string.
                                if (!paths || paths->empty()) return reply(ojson(nullptr));
                                if (multiple) return reply(ojson(*paths));
                                reply(ojson(paths->front()));
                              });
  }
  if (cmd == "plugin:dialog|confirm" || cmd == "plugin:dialog|ask") {
    auto opts = confirm_options(args, cmd, cmd == "plugin:dialog|ask");
    if (!opts) return reply(fail(opts.error()));
    // The callback answers the user's choice as a JSON boolean.
    return shell_.confirm_dialog(std::move(*opts), [reply](bool ok) { reply(ojson(ok)); });
  }

  // Notifications: the desktop always lets this program notify.
  if (cmd == "plugin:notification|is_permission_granted") return reply(ojson(true));
  // Both permission queries answer the fixed text "granted" without asking anyone.
  if (cmd == "plugin:notification|request_permission" ||
      cmd == "plugin:notification|permission_state")
    return reply(ojson("granted"));
  if (cmd == "plugin:notification|notify" || cmd == "plugin:notification|show") {
    // Title and body come from "options" when it is an object, otherwise from args itself. Both
    // {"title":"x"} and {"options":{"title":"x"}} therefore work.
    const json& o = args.is_object() && args.contains("options") && args["options"].is_object()
                        ? args["options"]
                        : args;
    auto title = optional_string(o, "title", "", cmd);
    auto body = optional_string(o, "body", "", cmd);
    // A bad title is reported before a bad body.
    if (!title) return reply(fail(title.error()));
    if (!body) return reply(fail(body.error()));
    return reply(from_status(shell_.notify(*title, *body)));
  }

  // Window queries.
  const std::string window(config::kMainWindow);
  if (cmd == "plugin:window|title") {
    auto title = shell_.window_title(window);
    // Wrapping the value in Answer gives both branches of the conditional the same type as the
    // fail result.
    return reply(title ? Answer(ojson(*title)) : fail(title.error()));
  }
  if (cmd == "plugin:window|is_focused" || cmd == "plugin:window|is_visible") {
    auto state = cmd == "plugin:window|is_focused" ? shell_.is_window_focused(window)
                                                   : shell_.is_window_visible(window);
    return reply(state ? Answer(ojson(*state)) : fail(state.error()));
  }

  // Identity.
  if (cmd == "plugin:app|name") return reply(ojson(std::string(config::kProductTitle)));
  if (cmd == "plugin:app|version") return reply(ojson(std::string(build::kVersion)));
  if (cmd == "plugin:app|identifier") return reply(ojson(std::string(build::kAppIdentifier)));

  // Links: only web, e-mail and telephone addresses.
  if (cmd == "plugin:shell|open") {
    auto path = string_arg(args, "path", cmd);
    if (!path) return reply(fail(path.error()));
    // The check comes before any shell call, so a refused path never reaches the system handler.
    if (!openable_link(*path))
      return reply(failf("scope not allowed: {} may not be opened", utf8::echo(*path)));
    // A link answers once its handler has started; nothing waits for the handler here.
    auto launched = shell_.open_with_default_handler(*path);
    // The launch result is folded into a Status so from_status turns success into null.
    return reply(from_status(launched ? Status(ok()) : Status(fail(launched.error()))));
  }

  // Reached by a service command that passed the permission table but matches none of the names
  // above.
  reply(failf("Command {} not supported by this shell", utf8::echo(cmd)));
}

}  // namespace arv::app
