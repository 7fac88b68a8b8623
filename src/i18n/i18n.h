// Message catalogue: user-facing texts are written in Chinese in the code and translated when
// they are shown. The catalogue maps each Chinese text (the key, placeholders included) to its
// text in "zh-CN" and "en-US"; callers fill the placeholders after translating. Log lines are never
// translated.
//
// Thread-safe: the catalogue is read-only; the process-wide default language may be set by one
// thread while others translate (a reader sees either the old or the new tag).
#pragma once

#include <string>
#include <string_view>

namespace syncagent::i18n {

// The translation of `msg` into the default language; `msg` unchanged when it is no key of the
// catalogue or the language has no text for it.
std::string Tr(std::string_view msg);
// The translation of `msg` into formatLang(lang); an empty tag or one without a separator leaves
// every message untranslated.
std::string Tr(std::string_view msg, std::string_view lang);

// The translation of a user-facing text kept as it was made (a folder's message, a blacklist
// note, a sync-log or transfer message): a key is translated as Tr does; a key with its
// placeholders filled in gives the translation filled in with the same values (i18n/filled.h);
// any other text comes back unchanged. Into the default language, or into formatLang(lang).
std::string TrMessage(std::string_view text);
std::string TrMessage(std::string_view text, std::string_view lang);

// The normalised tag: the part before the first "_" (else the first "-") in lower case, "-", the
// part after it in upper case ("zh_cn" → "zh-CN", "EN-us" → "en-US"); "" when there is no
// separator.
std::string formatLang(std::string_view tag);

// Sets the default language to formatLang(tag) when `tag` is not empty.
void SetDefaultLang(std::string_view tag);
// The current default language tag ("zh-CN" until set).
std::string DefaultLang();

}  // namespace syncagent::i18n
