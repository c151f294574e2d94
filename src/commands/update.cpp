/*
 * Binds the three self-update commands to the app_update module. Each handler only unpacks
 * arguments and forwards them, so the update state and the gate's rules live in that module.
 * get_app_update_state answers the state as JSON. postpone_app_update passes the app's shell and
 * answers the returned boolean. set_app_update_hold needs a boolean `hold` and a list of unsigned
 * `taken` numbers before anything changes.
 */
#include "commands/update.h"

#include <cstdint>
#include <vector>

#include "app_update/gate.h"
#include "app_update/state.h"
#include "commands/args.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<ordered_json> get_app_update_state(AppHandle&, const json&, std::string_view) {
  return app_update::app_update_state_json(app_update::get_app_update_state());
}

Result<ordered_json> dispatch_postpone_app_update(AppHandle& app, const json&, std::string_view) {
  return ordered_json(app_update::postpone_app_update(app.shell));
}

Result<ordered_json> dispatch_set_app_update_hold(AppHandle&, const json& args,
                                                  std::string_view name) {
  auto hold = arg<bool>(args, name, "hold");
  if (!hold) return fail(hold.error());
  // If either argument is missing or of the wrong type, the hold is left unchanged.
  auto taken = arg<std::vector<std::uint64_t>>(args, name, "taken");
  if (!taken) return fail(taken.error());
  return null_answer(app_update::set_app_update_hold(*hold, *taken));
}

constexpr Command kCommands[] = {
    {"get_app_update_state", get_app_update_state, nullptr},
    {"postpone_app_update", dispatch_postpone_app_update, nullptr},
    {"set_app_update_hold", dispatch_set_app_update_hold, nullptr},
};

}  // namespace

std::span<const Command> update_commands() {
  return kCommands;
}

}  // namespace arv::commands
