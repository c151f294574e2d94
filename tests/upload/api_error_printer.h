// Test failure messages show an ApiError by its diagnostic text.
#pragma once

#include <ostream>

#include "upload/api_error.h"

namespace arv::upload {

// Found by GoogleTest through argument-dependent lookup.
inline void PrintTo(const ApiError& error, std::ostream* out) {
  *out << debug_text(error);
}

}  // namespace arv::upload
