/*
 * Starts libsodium once; a function-local static keeps its answer.
 */
#include "support/sodium.h"

#include <sodium.h>

namespace arv {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace arv
