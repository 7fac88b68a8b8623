#include "i18n/filled.h"

#include <cctype>

namespace syncagent::i18n {

namespace {

// The length of the placeholder that begins at text[i] (a '%'), or 0 when none does: flags,
// width, precision and one letter.
size_t placeholderLength(std::string_view text, size_t i) {
  size_t j = i + 1;
  while (j < text.size() && std::string_view("+-# 0").find(text[j]) != std::string_view::npos) {
    ++j;
  }
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
  if (j < text.size() && text[j] == '.') {
    ++j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
  }
  if (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) return j + 1 - i;
  return 0;
}

// A key with placeholders, split once.
struct Pattern {
  const CatalogueEntry* entry;
  std::vector<std::string> pieces;
  size_t literal = 0;  // characters of literal text
};

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern>* const all = [] {
    auto* out = new std::vector<Pattern>();
    for (const CatalogueEntry& e : Entries()) {
      Pattern p{&e, LiteralPieces(e.key)};
      if (p.pieces.size() < 2) continue;
      for (const std::string& piece : p.pieces) p.literal += piece.size();
      out->push_back(std::move(p));
    }
    return out;
  }();
  return *all;
}

// The values of `text` read as `pieces` filled in, or false when it does not read so. The
// leftmost place of each inner piece is the right one: were a later place to fit, so would it.
bool match(std::string_view text, const std::vector<std::string>& pieces,
           std::vector<std::string>* values) {
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  if (text.substr(0, first.size()) != first) return false;
  size_t pos = first.size();
  std::vector<std::string> found;
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t at = text.find(pieces[i], pos);
    if (at == std::string_view::npos) return false;
    found.emplace_back(text.substr(pos, at - pos));
    pos = at + pieces[i].size();
  }
  if (text.size() < pos + last.size() || text.substr(text.size() - last.size()) != last) {
    return false;
  }
  found.emplace_back(text.substr(pos, text.size() - last.size() - pos));
  *values = std::move(found);
  return true;
}

}  // namespace

std::vector<std::string> LiteralPieces(std::string_view text) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      pieces.back() += text[i++];
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      pieces.back() += '%';
      i += 2;
    } else if (size_t n = placeholderLength(text, i); n > 0) {
      pieces.emplace_back();
      i += n;
    } else {
      pieces.back() += text[i++];
    }
  }
  return pieces;
}

const CatalogueEntry* MatchFilled(std::string_view text, std::vector<std::string>* values) {
  const Pattern* best = nullptr;
  std::vector<std::string> got;
  for (const Pattern& p : patterns()) {
    if (best != nullptr && p.literal <= best->literal) continue;
    std::vector<std::string> v;
    if (!match(text, p.pieces, &v)) continue;
    best = &p;
    got = std::move(v);
  }
  if (best == nullptr) return nullptr;
  *values = std::move(got);
  return best->entry;
}

std::string Fill(const std::vector<std::string>& pieces, const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && i - 1 < values.size()) out += values[i - 1];
    out += pieces[i];
  }
  return out;
}

}  // namespace syncagent::i18n
