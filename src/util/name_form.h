// Unicode forms of the names of files and folders.
//
// The same name can be written in two canonical forms: composed (NFC, "é" as U+00E9, what most
// systems and the service write) and decomposed (NFD, "e" followed by U+0301, what some file
// systems and tools write). Names that are equal once both are in NFC are one name: they pair
// with each other and are never two files. A name is never rewritten into another form on disk
// or on the service; the forms only serve to compare.
//
// Names on a Linux disk are bytes and need not be UTF-8 at all: IsValidUtf8 tells such names
// apart (the service only takes UTF-8), and the other operations leave them as they are.
// Normalisation is ICU's; nothing here fails. Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace syncagent::util {

// True when `text` is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// `text` in Unicode normalisation form C; text that is not valid UTF-8 is returned unchanged.
std::string ToNfc(std::string_view text);

// True when `a` and `b` are equal once both are in NFC ("é" composed or decomposed).
bool EqualNfc(std::string_view a, std::string_view b);

// The key names are paired by: NFC, then lower-cased as ToLowerUtf8 does (util/text_case.h).
// Two names with one key are the same name to the service.
std::string NameKey(std::string_view name);

}  // namespace syncagent::util
