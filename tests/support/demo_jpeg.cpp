/*
 * Writes a baseline JPEG byte by byte. The output holds the header segments, two quantization
 * tables, a frame header for three full-resolution components, the four Huffman tables and one
 * scan. Every 8x8 block is flat, so for each block and component the scan codes only a DC
 * difference followed by an end-of-block symbol. build_codes turns each table into per-symbol
 * codes, BitWriter packs them most significant bit first with byte stuffing, and put_dc picks each
 * difference's size category. The DC predictors in previous are per component and start at 0, as a
 * decoder's do at the start of a scan.
 */
#include "support/demo_jpeg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace arv::test {
namespace {

// Standard Huffman tables of baseline JPEG (ITU-T T.81, Annex K.3): code counts per length, then
// symbols.
struct HuffmanSpec {
  // The number of codes of each length from 1 to 16; their sum must equal symbols.size().
  std::array<std::uint8_t, 16> counts;
  // Symbols in the order they receive codes, shortest codes first.
  std::vector<std::uint8_t> symbols;
};

const HuffmanSpec kLumaDc = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const HuffmanSpec kChromaDc = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const HuffmanSpec kLumaAc = {
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
     0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
     0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
     0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
const HuffmanSpec kChromaAc = {
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
     0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
     0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
     0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
     0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
     0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

// A code right-aligned in bits, with its length in bits; length 0 marks a symbol that is not in
// the table.
struct Code {
  std::uint16_t bits = 0;
  int length = 0;
};

// Canonical codes of a table, indexed by symbol.
std::array<Code, 256> build_codes(const HuffmanSpec& spec) {
  std::array<Code, 256> codes{};
  // Codes of one length are consecutive, and moving to the next length doubles the next free code.
  // For kLumaDc: one 2-bit code 00, then five 3-bit codes 010 to 110, then 1110 for the single
  // 4-bit symbol.
  std::uint16_t code = 0;
  size_t k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < spec.counts[length - 1]; ++i) codes[spec.symbols[k++]] = {code++, length};
    code <<= 1;
  }
  return codes;
}

class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(std::uint32_t bits, int length) {
    for (int i = length - 1; i >= 0; --i) {
      // Bits are taken from the top of the given length down, so put(0b101, 3) appends 1, 0, 1.
      byte_ = static_cast<std::uint8_t>((byte_ << 1) | ((bits >> i) & 1));
      if (++count_ == 8) emit();
    }
  }
  void flush() {  // pad with one bits
    while (count_ != 0) put(1, 1);
  }

 private:
  void emit() {
    out_ += static_cast<char>(byte_);
    // A 0xFF data byte is followed by 0x00 so that a decoder does not read it as a marker.
    if (byte_ == 0xFF) out_ += '\0';  // byte stuffing
    byte_ = 0;
    count_ = 0;
  }
  std::string& out_;
  std::uint8_t byte_ = 0;
  int count_ = 0;
};

// Big-endian, like every JPEG length and dimension field.
void put_u16(std::string& out, int v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put_marker(std::string& out, std::uint8_t marker) {
  out += '\xFF';
  out += static_cast<char>(marker);
}

void put_huffman_table(std::string& out, int table_class, int id, const HuffmanSpec& spec) {
  put_marker(out, 0xC4);
  // The segment length counts its own 2 bytes, the class/id byte, the 16 counts and the symbols.
  put_u16(out, 2 + 1 + 16 + static_cast<int>(spec.symbols.size()));
  // The high nibble is 0 for a DC table and 1 for an AC table; the low nibble is the table id.
  out += static_cast<char>((table_class << 4) | id);
  for (auto c : spec.counts) out += static_cast<char>(c);
  for (auto s : spec.symbols) out += static_cast<char>(s);
}

// Each 8x8 block carries one flat colour, so only the DC coefficient is coded and every block's
// AC part is the end-of-block symbol. With a DC quantizer of 8 the coded value is the block's
// level-shifted sample.
void put_dc(BitWriter& bits, const std::array<Code, 256>& dc, const std::array<Code, 256>& ac,
            int diff) {
  int magnitude = std::abs(diff);
  int category = 0;
  while (magnitude >> category) ++category;
  // category is the bit length of the magnitude (diff 5 gives 3, diff 0 gives 0); its code goes
  // first, followed by that many value bits.
  bits.put(dc[category].bits, dc[category].length);
  if (category > 0) {
    // A negative difference is sent in ones'-complement form: diff -5 in category 3 becomes -5 + 8
    // - 1 = 2, bits 010, and the leading 0 marks it as negative.
    int value = diff >= 0 ? diff : diff + (1 << category) - 1;
    bits.put(static_cast<std::uint32_t>(value), category);
  }
  // Symbol 0x00 ends the block, so all 63 AC coefficients are zero.
  bits.put(ac[0x00].bits, ac[0x00].length);  // end of block
}

}  // namespace

std::string make_demo_jpeg(int width, int height, std::uint32_t seed) {
  // Sizes round up to whole blocks, and a size of zero or less still gives one block: width 10
  // becomes 16, and width 0 becomes 8.
  int blocks_x = std::max(1, (width + 7) / 8);
  int blocks_y = std::max(1, (height + 7) / 8);
  width = blocks_x * 8;
  height = blocks_y * 8;

  std::string out;
  put_marker(out, 0xD8);  // SOI
  put_marker(out, 0xE0);  // APP0 JFIF 1.1, no thumbnail
  // Length 16 covers the field itself, the 5-byte identifier, the version, the density units, two
  // densities and two thumbnail sizes.
  put_u16(out, 16);
  out.append("JFIF\0", 5);
  out += '\x01';
  out += '\x01';
  // Units 0 with densities 1 and 1 give only an aspect ratio.
  out += '\x00';
  put_u16(out, 1);
  put_u16(out, 1);
  out += '\x00';
  out += '\x00';

  for (int table = 0; table < 2; ++table) {  // DQT: DC step 8, AC steps 16 (never used)
    put_marker(out, 0xDB);
    put_u16(out, 2 + 1 + 64);
    // Precision 0 (8-bit) in the high nibble and the table id in the low nibble; the first step
    // listed is the DC one.
    out += static_cast<char>(table);
    out += '\x08';
    for (int i = 1; i < 64; ++i) out += '\x10';
  }

  put_marker(out, 0xC0);  // SOF0: baseline, 8 bits, three components without subsampling
  // 8 fixed bytes plus 3 per component.
  put_u16(out, 8 + 3 * 3);
  out += '\x08';
  put_u16(out, height);
  put_u16(out, width);
  out += '\x03';
  for (int c = 1; c <= 3; ++c) {
    out += static_cast<char>(c);
    // Luma uses quantization table 0 and both chroma components use table 1.
    out += '\x11';
    out += static_cast<char>(c == 1 ? 0 : 1);
  }

  put_huffman_table(out, 0, 0, kLumaDc);
  put_huffman_table(out, 1, 0, kLumaAc);
  put_huffman_table(out, 0, 1, kChromaDc);
  put_huffman_table(out, 1, 1, kChromaAc);

  put_marker(out, 0xDA);  // SOS
  put_u16(out, 6 + 2 * 3);
  out += '\x03';
  for (int c = 1; c <= 3; ++c) {
    out += static_cast<char>(c);
    // Luma uses DC and AC table 0 and chroma uses table 1 for both, matching the ids given to
    // put_huffman_table.
    out += static_cast<char>(c == 1 ? 0x00 : 0x11);
  }
  // Spectral selection 0 to 63 with no successive approximation, as a baseline scan requires.
  out += '\x00';
  out += '\x3F';
  out += '\x00';

  const auto luma_dc = build_codes(kLumaDc), luma_ac = build_codes(kLumaAc);
  const auto chroma_dc = build_codes(kChromaDc), chroma_ac = build_codes(kChromaAc);
  // seed % 360 picks the hue angle in whole degrees for the tint; the full seed also shifts the
  // sine term below.
  const double hue = (seed % 360) * 3.14159265358979 / 180.0;
  BitWriter bits(out);
  std::array<int, 3> previous{0, 0, 0};
  for (int by = 0; by < blocks_y; ++by) {
    for (int bx = 0; bx < blocks_x; ++bx) {
      // A soft diagonal light falloff over a tinted background.
      double fx = blocks_x > 1 ? double(bx) / (blocks_x - 1) : 0.5;
      double fy = blocks_y > 1 ? double(by) / (blocks_y - 1) : 0.5;
      double light = 0.25 + 0.6 * (1.0 - 0.5 * (fx + fy)) + 0.1 * std::sin(6.0 * fx + seed);
      // Luma is level-shifted by 128; the chroma samples are centred on zero and stay within ±60
      // (40 × 1.5).
      std::array<int, 3> sample = {
          static_cast<int>(std::lround(255.0 * std::clamp(light, 0.0, 1.0))) - 128,
          static_cast<int>(std::lround(40.0 * std::cos(hue) * (0.5 + fy))),
          static_cast<int>(std::lround(40.0 * std::sin(hue) * (0.5 + fx))),
      };
      for (int c = 0; c < 3; ++c) {
        // Clamping keeps each value in the 8-bit sample range, so a difference stays within ±255
        // and its category is at most 8.
        int value = std::clamp(sample[c], -128, 127);
        put_dc(bits, c == 0 ? luma_dc : chroma_dc, c == 0 ? luma_ac : chroma_ac,
               value - previous[c]);
        previous[c] = value;
      }
    }
  }
  // Pads the last partial byte with ones before the end marker.
  bits.flush();
  put_marker(out, 0xD9);  // EOI
  return out;
}

}  // namespace arv::test
