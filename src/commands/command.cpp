/*
 * Turns a body's Status into the page's answer: its error text, or JSON null on success.
 */
#include "commands/command.h"

namespace arv::commands {

Result<nlohmann::ordered_json> null_answer(const Status& status) {
  if (!status) return fail(status.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace arv::commands
