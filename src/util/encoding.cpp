/*
 * Turns byte strings into hexadecimal or Base64 text and back. The encoders cannot refuse input
 * and size their output up front, while the decoders check the length first and then stop at the
 * first bad character, returning an error and no partial output. Both directions of Base64 work
 * from one alphabet string, so the decoding table cannot drift from the encoder.
 */
#include "util/encoding.h"

#include <array>
#include <cstdint>

#include "util/format.h"

namespace syncagent::util {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of each Base64 letter, -1 for bytes outside the alphabet.
constexpr std::array<int8_t, 256> base64Values() {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    // The cast keeps the index in 0..255 where plain char is signed.
    v[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
  return v;
}

}  // namespace

std::string HexEncode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taking each byte as unsigned keeps c >> 4 within 0..15 for bytes of 0x80 and above.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error("encoding/hex: invalid byte");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 letters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byteAt = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(n >> shift) & 63];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    // One or two bytes remain, placed at the top of the 24 bits with zeros below. The single byte
    // "M" (0x4D) gives letters 19 and 16, so "TQ==".
    uint32_t n = byteAt(i) << 16 | (left == 2 ? byteAt(i + 1) << 8 : 0);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += left == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  static constexpr std::array<int8_t, 256> values = base64Values();
  if (text.size() % 4 != 0) return Error("illegal base64 data: bad length");
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Padding counts as zero bits. A "=" further forward is looked up like any letter and fails,
    // so "====" is refused at byte 0.
    int v = i < text.size() - pad ? values[static_cast<unsigned char>(text[i])] : 0;
    if (v < 0) return Error(Format("illegal base64 data at input byte %v", i));
    n = n << 6 | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(n >> 16);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
      n = 0;
    }
  }
  // Drops the zero bytes that padding produced: "TQ==" decodes to three bytes and loses two,
  // leaving "M".
  out.erase(out.size() - pad);
  return out;
}

}  // namespace syncagent::util
