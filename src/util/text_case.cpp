/*
 * Lowers letters in two separate ways: by arithmetic on single ASCII bytes, and by tables of code
 * points for UTF-8 text. `ToLowerUtf8` walks its input, turning bytes into a code point with
 * `decode`, mapping it with `ToLowerRune` and writing it back with `encode`; bytes that do not
 * decode go straight to the output. `ToLowerRune` tries the three tables in turn and takes the
 * first hit. The tables do not overlap, so their order decides nothing, and a new entry must keep
 * it that way.
 */
#include "util/text_case.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace syncagent::util {
namespace {

// A run of code points whose lower case is at a fixed distance.
struct Shift {
  char32_t first, last;
  int32_t delta;
};

// A run where upper and lower case alternate: the upper case sits at even (or odd) offsets from
// `first` and its lower case is the next code point.
struct Alternate {
  char32_t first, last;  // `first` is an upper-case letter
};

// 0xD7 and 0x3A2 are left out of their runs because they are not upper-case letters. A delta may
// be negative: 0x178 (376) - 121 gives 0xFF (255), and 0x130 (304) - 199 gives 0x69, a plain "i".
constexpr std::array<Shift, 23> kShifts{{
    {0x41, 0x5A, 32},   {0xC0, 0xD6, 32},     {0xD8, 0xDE, 32},     {0x388, 0x38A, 37},
    {0x38E, 0x38F, 63}, {0x391, 0x3A1, 32},   {0x3A3, 0x3AB, 32},   {0x3FD, 0x3FF, -130},
    {0x400, 0x40F, 80}, {0x410, 0x42F, 32},   {0x531, 0x556, 48},   {0xFF21, 0xFF3A, 32},
    {0x1C4, 0x1C4, 2},  {0x1C5, 0x1C5, 1},    {0x1C7, 0x1C7, 2},    {0x1C8, 0x1C8, 1},
    {0x1CA, 0x1CA, 2},  {0x1CB, 0x1CB, 1},    {0x1F1, 0x1F1, 2},    {0x1F2, 0x1F2, 1},
    {0x4C0, 0x4C0, 15}, {0x178, 0x178, -121}, {0x130, 0x130, -199},
}};

// Parity counts from `first`, not from zero: the run at 0x139 has its upper case on odd code
// points, so 0x139 becomes 0x13A while 0x13A stays.
constexpr std::array<Alternate, 38> kAlternates{{
    {0x100, 0x12F},   {0x132, 0x137},   {0x139, 0x148},   {0x14A, 0x177},   {0x179, 0x17E},
    {0x182, 0x185},   {0x187, 0x188},   {0x18B, 0x18C},   {0x191, 0x192},   {0x198, 0x199},
    {0x1A0, 0x1A5},   {0x1A7, 0x1A8},   {0x1AC, 0x1AD},   {0x1AF, 0x1B0},   {0x1B3, 0x1B6},
    {0x1B8, 0x1B9},   {0x1BC, 0x1BD},   {0x1CD, 0x1DC},   {0x1DE, 0x1EF},   {0x1F4, 0x1F5},
    {0x1F8, 0x21F},   {0x222, 0x233},   {0x370, 0x373},   {0x376, 0x377},   {0x3D8, 0x3EF},
    {0x3F7, 0x3F8},   {0x3FA, 0x3FB},   {0x460, 0x481},   {0x48A, 0x4BF},   {0x4C1, 0x4CE},
    {0x4D0, 0x52F},   {0x1E00, 0x1E95}, {0x1EA0, 0x1EFF}, {0x2C80, 0x2CE3}, {0xA640, 0xA66D},
    {0xA680, 0xA69B}, {0xA722, 0xA72F}, {0xA732, 0xA76F},
}};

// Single letters whose lower case is elsewhere.
constexpr std::array<std::pair<char32_t, char32_t>, 30> kSingles{{
    {0x181, 0x253}, {0x186, 0x254}, {0x189, 0x256},  {0x18A, 0x257}, {0x18E, 0x1DD}, {0x18F, 0x259},
    {0x190, 0x25B}, {0x193, 0x260}, {0x194, 0x263},  {0x196, 0x269}, {0x197, 0x268}, {0x19C, 0x26F},
    {0x19D, 0x272}, {0x19F, 0x275}, {0x1A9, 0x283},  {0x1AE, 0x288}, {0x1B1, 0x28A}, {0x1B2, 0x28B},
    {0x1B7, 0x292}, {0x37F, 0x3F3}, {0x386, 0x3AC},  {0x38C, 0x3CC}, {0x3CF, 0x3D7}, {0x3F4, 0x3B8},
    {0x3F9, 0x3F2}, {0x1E9E, 0xDF}, {0x2126, 0x3C9}, {0x212A, 0x6B}, {0x212B, 0xE5}, {0x1F6, 0x195},
}};

// Decodes one code point at text[i]; returns its length, or 0 for a byte that does not start a
// valid UTF-8 sequence.
size_t decode(std::string_view text, size_t i, char32_t& out) {
  // `char` may be signed; the cast keeps bytes from 0x80 up positive for the masks and
  // comparisons.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const uint8_t c = b(0);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, out = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, out = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, out = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 89 starts as 3, then (3 << 6) | 9 gives 0xC9.
    out = (out << 6) | (b(k) & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 would decode to 0, below 0x80. Surrogates and values past
  // 0x10FFFF are refused because UTF-8 does not allow them.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return len;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

char32_t ToLowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  for (const Shift& s : kShifts) {
    if (c >= s.first && c <= s.last)
      return static_cast<char32_t>(static_cast<int32_t>(c) + s.delta);
  }
  for (const Alternate& a : kAlternates) {
    // An odd offset is already the lower-case letter and comes back unchanged.
    if (c >= a.first && c <= a.last) return ((c - a.first) % 2 == 0) ? c + 1 : c;
  }
  for (const auto& [upper, lower] : kSingles) {
    if (c == upper) return lower;
  }
  return c;
}

std::string ToLowerUtf8(std::string_view text) {
  std::string out;
  // Enough for the whole result: no table entry maps to a longer UTF-8 form, though some shrink,
  // such as 0x212A (three bytes) to "k".
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t len = decode(text, i, c);
    if (len == 0) {  // not UTF-8: keep the byte as it is
      // Only one byte is skipped, so decoding can pick up again at the very next one.
      out += text[i++];
      continue;
    }
    encode(ToLowerRune(c), out);
    i += len;
  }
  return out;
}

}  // namespace syncagent::util
