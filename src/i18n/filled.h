// Texts made from a catalogue key by filling in its placeholders, recognised again when they are
// shown. A folder's message, a blacklist note or a sync-log message is kept as it was made, in
// Chinese with its values in place; to show it in the language of the moment, the key it was
// made from is found by its literal pieces and the values between them are carried over, in
// order, into the translation.
// Thread-safe: pure functions over the fixed catalogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "i18n/catalogue.h"

namespace syncagent::i18n {

// The literal pieces of `text` around its placeholders ("%v", "%+v", "%d", "%q", "%.2f", …);
// "%%" is a literal "%". A text with n placeholders gives n + 1 pieces.
std::vector<std::string> LiteralPieces(std::string_view text);

// The entry whose key, filled in, reads `text`, and into `values` the texts that stand in its
// placeholders, in order; null when no key with placeholders fits. Where several keys fit, the
// one with the most literal text wins.
const CatalogueEntry* MatchFilled(std::string_view text, std::vector<std::string>* values);

// `pieces` with `values` between them: pieces[0] values[0] pieces[1] … (missing values are
// empty).
std::string Fill(const std::vector<std::string>& pieces, const std::vector<std::string>& values);

}  // namespace syncagent::i18n
