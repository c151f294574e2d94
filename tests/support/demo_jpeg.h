// Small, valid baseline JPEG images made in code, so the demo service and the tests need no image
// files.
#pragma once

#include <cstdint>
#include <string>

namespace arv::test {

// A `width` x `height` colour photograph stand-in (a soft gradient mosaic tinted by `seed`), as
// the bytes of a baseline JFIF file. Width and height are rounded up to multiples of 8. The same
// arguments always give the same bytes; different seeds give different images.
std::string make_demo_jpeg(int width, int height, std::uint32_t seed);

}  // namespace arv::test
