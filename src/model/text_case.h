// Lower-casing of UTF-8 text for case-insensitive comparisons of paths and digests.
//
// Covered letters: ASCII, Latin-1, Latin Extended-A, the cased pairs of Latin Extended-B, Latin
// Extended Additional, Greek, Cyrillic (with its supplement), Armenian and full-width Latin. Other
// code points, and bytes that are not valid UTF-8, are kept as they are.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace syncagent::model {

// The lower-case form of one code point (the code point itself when it has none in the covered
// blocks).
char32_t ToLowerRune(char32_t c);

// `text` with every covered letter lower-cased; other bytes are copied unchanged.
std::string ToLowerUtf8(std::string_view text);

}  // namespace syncagent::model
