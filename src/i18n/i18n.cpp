#include "i18n/i18n.h"

#include <mutex>

#include "i18n/catalogue.h"
#include "i18n/filled.h"
#include "util/text_case.h"

namespace syncagent::i18n {
namespace {

// The process-wide default language. Built on first use and never destroyed, so that it is usable
// from other static initialisers and from threads still running at exit.
struct DefaultLanguage {
  std::mutex mu;
  std::string tag = "zh-CN";  // guarded by mu
};

DefaultLanguage& defaultLanguage() {
  static DefaultLanguage* const lang = new DefaultLanguage();
  return *lang;
}

// The entry's text for an already normalised tag, or `msg` unchanged.
std::string translate(std::string_view msg, std::string_view lang) {
  const Sentence* entry = FindSentence(msg);
  if (entry == nullptr) return std::string(msg);
  const std::string_view* text = entry->Text(lang);
  return std::string(text != nullptr ? *text : msg);
}

// The translation of a text kept as made, for an already normalised tag.
std::string translateMessage(std::string_view text, std::string_view lang) {
  if (FindSentence(text) != nullptr) return translate(text, lang);
  std::vector<std::string> values;
  const CatalogueEntry* entry = MatchFilled(text, &values);
  if (entry == nullptr) return std::string(text);
  const std::string_view* target = entry->sentence.Text(lang);
  if (target == nullptr) return std::string(text);
  return Fill(LiteralPieces(*target), values);
}

}  // namespace

std::string formatLang(std::string_view tag) {
  size_t sep = tag.find('_');
  if (sep == std::string_view::npos) sep = tag.find('-');
  if (sep == std::string_view::npos) return "";
  return util::AsciiLower(tag.substr(0, sep)) + "-" + util::AsciiUpper(tag.substr(sep + 1));
}

void SetDefaultLang(std::string_view tag) {
  if (tag.empty()) return;
  std::string lang = formatLang(tag);
  DefaultLanguage& d = defaultLanguage();
  std::lock_guard<std::mutex> lock(d.mu);
  d.tag = std::move(lang);
}

std::string DefaultLang() {
  DefaultLanguage& d = defaultLanguage();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.tag;
}

std::string Tr(std::string_view msg) { return translate(msg, DefaultLang()); }

std::string Tr(std::string_view msg, std::string_view lang) {
  return translate(msg, formatLang(lang));
}

std::string TrMessage(std::string_view text) { return translateMessage(text, DefaultLang()); }

std::string TrMessage(std::string_view text, std::string_view lang) {
  return translateMessage(text, formatLang(lang));
}

}  // namespace syncagent::i18n
