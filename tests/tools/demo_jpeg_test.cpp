#include "fixtures/demo_jpeg.h"

#include <gtest/gtest.h>

namespace arv::test {
namespace {

int u16(const std::string& s, size_t pos) {
  return (static_cast<unsigned char>(s[pos]) << 8) | static_cast<unsigned char>(s[pos + 1]);
}

// Walks the marker segments of a baseline JFIF file up to the scan, checks that the scan's
// entropy-coded data holds no bare 0xFF, and answers the frame's height and width.
std::pair<int, int> check_structure(const std::string& jpeg) {
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  std::pair<int, int> size{0, 0};
  int tables = 0;
  size_t pos = 2;
  for (;;) {
    EXPECT_EQ(static_cast<unsigned char>(jpeg.at(pos)), 0xFF) << pos;
    auto marker = static_cast<unsigned char>(jpeg.at(pos + 1));
    int length = u16(jpeg, pos + 2);
    if (marker == 0xC0) size = {u16(jpeg, pos + 5), u16(jpeg, pos + 7)};
    if (marker == 0xC4 || marker == 0xDB) ++tables;
    pos += 2 + length;
    if (marker == 0xDA) break;
  }
  EXPECT_EQ(tables, 6);  // two quantization tables, four Huffman tables
  for (size_t i = pos; i + 2 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF) {
      EXPECT_EQ(jpeg[i + 1], '\0') << i;
    }
  }
  return size;
}

TEST(DemoJpeg, BaselineFilesOfTheAskedSize) {
  auto a = make_demo_jpeg(320, 240, 1);
  EXPECT_EQ(check_structure(a), (std::pair{240, 320}));
  EXPECT_EQ(check_structure(make_demo_jpeg(13, 5, 2)), (std::pair{8, 16}));  // whole blocks
  EXPECT_EQ(a, make_demo_jpeg(320, 240, 1));
  EXPECT_NE(a, make_demo_jpeg(320, 240, 2));
}

}  // namespace
}  // namespace arv::test
