#include "commands/args.h"

namespace arv::commands {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

}  // namespace arv::commands
