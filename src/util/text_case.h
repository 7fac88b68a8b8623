// Letter case, in two kinds:
// - ASCII: protocol tokens (header and parameter names, option names, hexadecimal digests) are
//   compared and folded on the 26 ASCII letters only; every other byte is compared as it is.
// - Unicode: names of files and folders are paired by their lower-case form (`ToLowerUtf8`), on
//   the agent's side and in the emulator alike.
//
// Letters covered by the Unicode lower-casing: ASCII, Latin-1, Latin Extended-A, the cased pairs
// of Latin Extended-B, Latin Extended Additional, Greek, Cyrillic (with its supplement), Armenian
// and full-width Latin. Other code points, and bytes that are not valid UTF-8, are kept as they
// are. Nothing here fails.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace syncagent::util {

// True when `a` and `b` are equal once their ASCII letters are lower-cased.
bool AsciiEqualFold(std::string_view a, std::string_view b);
// `s` with its ASCII letters lower-cased (or upper-cased); other bytes unchanged.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// The lower-case form of one code point (the code point itself when it has none in the covered
// blocks).
char32_t ToLowerRune(char32_t c);

// `text` with every covered letter lower-cased; other bytes are copied unchanged.
std::string ToLowerUtf8(std::string_view text);

}  // namespace syncagent::util
