#include "util/name_form.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstdint>

#include "util/text_case.h"

namespace syncagent::util {

namespace {

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ICU's NFC normaliser (built once, shared, immutable), or null when ICU cannot load its data.
const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
    return U_SUCCESS(err) ? n : nullptr;
  }();
  return instance;
}

// The length of the sequence that `lead` starts, the smallest code point it may encode and the
// lead's bits of it; false for a byte that starts no sequence.
bool sequenceOf(uint8_t lead, size_t& len, char32_t& min, char32_t& cp) {
  if ((lead & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t min = 0, cp = 0;
    if (!sequenceOf(lead, len, min, cp) || i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string ToNfc(std::string_view text) {
  if (isAscii(text) || !IsValidUtf8(text)) return std::string(text);
  const icu::Normalizer2* n = nfc();
  if (n == nullptr) return std::string(text);
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  UErrorCode err = U_ZERO_ERROR;
  if (n->isNormalizedUTF8(piece, err) && U_SUCCESS(err)) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  err = U_ZERO_ERROR;
  n->normalizeUTF8(0, piece, sink, nullptr, err);
  return U_SUCCESS(err) ? out : std::string(text);
}

bool EqualNfc(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;
  return ToNfc(a) == ToNfc(b);
}

std::string NameKey(std::string_view name) {
  // Most names are ASCII, which is its own NFC and lower-cases byte by byte.
  if (isAscii(name)) return AsciiLower(name);
  return ToLowerUtf8(ToNfc(name));
}

}  // namespace syncagent::util
