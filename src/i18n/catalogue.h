// The fixed catalogue behind Tr: one entry per Chinese key with its texts in the supported
// languages. Built once on first use and never changed; thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace syncagent::i18n {

// One catalogue entry.
struct Sentence {
  std::string_view zhCN;
  std::string_view enUS;

  // The text for a normalised tag ("zh-CN" or "en-US"), or null when the entry has none.
  const std::string_view* Text(std::string_view lang) const {
    if (lang == "zh-CN") return &zhCN;
    if (lang == "en-US") return &enUS;
    return nullptr;
  }
};

// A key with its texts.
struct CatalogueEntry {
  std::string_view key;
  Sentence sentence;
};

// The entry of `key`, or null when `key` is not in the catalogue.
const Sentence* FindSentence(std::string_view key);

// Every entry, in catalogue order.
std::span<const CatalogueEntry> Entries();

// Number of distinct keys.
size_t SentenceCount();

}  // namespace syncagent::i18n
