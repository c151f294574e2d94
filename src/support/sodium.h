// Start of the crypto library (libsodium), once per process, before any of its functions runs.
// Thread-safe; the first caller starts it and later callers get the same answer.
#pragma once

namespace arv {

// True when the library is started and usable; false when it could not start (no usable random
// source), in which case no crypto operation may run.
bool sodium_ready();

}  // namespace arv
