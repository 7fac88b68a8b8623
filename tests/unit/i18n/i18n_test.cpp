#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "i18n/catalogue.h"
#include "i18n/filled.h"
#include "util/format.h"

namespace syncagent::i18n {
namespace {

// Restores the process-wide default language after each test.
class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = DefaultLang(); }
  void TearDown() override { SetDefaultLang(saved_); }
  std::string saved_;
};

// The first part is lower-cased and the last upper-cased, while a middle part keeps its case:
// "en_US-x" keeps "US" and "a-b_c" keeps "b". Without a separator the result is empty.
TEST_F(I18nTest, FormatLang) {
  struct F {
    std::string tag, want;
  };
  const F cases[] = {
      {"zh_cn", "zh-CN"}, {"en_us", "en-US"}, {"EN-us", "en-US"},     {"En_Us", "en-US"},
      {"en", ""},         {"", ""},           {"en_US-x", "en-US-X"}, {"a-b_c", "a-b-C"},
  };
  for (const F& c : cases) EXPECT_EQ(formatLang(c.tag), c.want) << c.tag;
}

TEST_F(I18nTest, TrWithAnExplicitLanguage) {
  struct T {
    std::string msg, lang, want;
  };
  const T cases[] = {
      {"未初始化", "zh-CN", "未初始化"},
      {"未初始化", "en_us", "not initial"},
      {"未初始化", "EN-US", "not initial"},
      {"未初始化", "en", "未初始化"},     // no separator: untranslated
      {"未初始化", "", "未初始化"},       // empty tag: untranslated
      {"未初始化", "fr_FR", "未初始化"},  // no text in that language
      {"创建s3上传失败: %v", "zh-CN", "创建s3上传失败:%v"},
      {"创建s3上传失败: %v", "en-US", "fail to create s3-upload-request:%v"},
      {"[ %v ] %v -- 计算文件散列值... %v%%", "en-US", "[ %v ] %v -- compute file hash... %v%%"},
      {"本地存储不足", "en-US", "insufficient local storage"},
      {"s3上传失败: %v", "en-US", "fail to upload to s3: %v"},
      {"获取本地文件列表: 已读取 %v", "en-US", "fetching local file list: fetched %v"},
      {"connect to server failed", "en-US", "connect to server failed"},  // not a key
      {"未初始化 ", "en-US", "未初始化 "},                                // whole text only
  };
  for (const T& c : cases) EXPECT_EQ(Tr(c.msg, c.lang), c.want) << c.msg << " in " << c.lang;
  // Translate first, then format: the lookup matches whole texts, so "扫描中: a/b" would find no
  // entry.
  EXPECT_EQ(util::Format(Tr("扫描中: %v", "en_US"), "a/b"), "scanning: a/b");
}

TEST_F(I18nTest, DefaultLanguage) {
  SetDefaultLang("zh_CN");
  EXPECT_EQ(Tr("未初始化"), "未初始化");
  SetDefaultLang("en_us");
  EXPECT_EQ(DefaultLang(), "en-US");
  EXPECT_EQ(Tr("未初始化"), "not initial");
  EXPECT_EQ(Tr("未初始化", "zh-CN"), "未初始化");  // an explicit tag wins
  SetDefaultLang("");                              // an empty tag changes nothing
  EXPECT_EQ(Tr("未初始化"), "not initial");
  SetDefaultLang("english");  // no separator: every text stays untranslated
  // Unlike the empty argument above, a tag that normalises to empty does replace the stored
  // language.
  EXPECT_EQ(DefaultLang(), "");
  EXPECT_EQ(Tr("未初始化"), "未初始化");
  EXPECT_EQ(Tr("网络异常"), "网络异常");
}

// Texts kept as they were made (a key, or a key with its placeholders filled in) are translated
// when they are shown; the values carry over in order.
TEST_F(I18nTest, KeptMessagesAreTranslatedWhenShown) {
  struct T {
    std::string text, lang, want;
  };
  const T cases[] = {
      {"云端存储不足", "en_US", "insufficient storage in cloud"},  // a key itself
      {"同步数据库已损坏, 已移到 .sync-u.damaged-5.db 并重新建立", "en_US",
       "the sync database was damaged: it was moved to .sync-u.damaged-5.db and made anew"},
      {"本次同步将删除云端的7个文件(共9个已同步文件), 为防止误删已停止同步; "
       "请确认删除或恢复这些文件",
       "en_US",
       "this sync would delete 7 files on the service (of 9 synced files) and was stopped to "
       "prevent a mass deletion; confirm the deletions or restore the files"},
      {"不安全的文件名: \"a/b\"", "en_US", "unsafe file name: \"a/b\""},  // %q
      {"[ 3 ] x.bin -- 计算文件散列值... 50%", "en_US", "[ 3 ] x.bin -- compute file hash... 50%"},
      // A value holding the piece that follows it: the first place is taken; the text is the same.
      {"无法获取临时文件 'a' 的文件信息: b: c", "en_US", "fail to read tmp file 'a': b: c"},
      {"文件冲突 ", "en_US", "conflict "},  // an empty value
      {"创建s3上传失败: boom", "zh_CN", "创建s3上传失败:boom"},
      {"同步数据库已损坏, 已移到 x 并重新建立", "zh_CN", "同步数据库已损坏, 已移到 x 并重新建立"},
      {"同步数据库已损坏, 已移到 x 并重新建立", "english", "同步数据库已损坏, 已移到 x 并重新建立"},
      {"同步数据库已损坏, 已移到 x", "en_US", "同步数据库已损坏, 已移到 x"},  // the end is missing
      {"提示: 云端存储不足", "en_US", "提示: 云端存储不足"},  // a key inside another text
      {"connect to server failed: x", "en_US", "connect to server failed: x"},
  };
  for (const T& c : cases) {
    EXPECT_EQ(TrMessage(c.text, c.lang), c.want) << c.text << " in " << c.lang;
  }
  SetDefaultLang("en_US");
  EXPECT_EQ(TrMessage("没有可用的文件名: a.txt"), "no free file name: a.txt");
}

TEST(FilledTest, LiteralPiecesAroundPlaceholders) {
  struct P {
    std::string text;
    std::vector<std::string> want;
  };
  const P cases[] = {
      {"a%vb%dc", {"a", "b", "c"}},
      {"%v", {"", ""}},
      {"100%%", {"100%"}},
      {"%.2f/s", {"", "/s"}},
      {"x%+v%q", {"x", "", ""}},
      {"tail%", {"tail%"}},
      {"no placeholder", {"no placeholder"}},
  };
  for (const P& c : cases) EXPECT_EQ(LiteralPieces(c.text), c.want) << c.text;
  std::vector<std::string> values;
  const CatalogueEntry* e = MatchFilled("获取云端文件列表: 已读取 3,剩余 4", &values);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, "获取云端文件列表: 已读取 %v,剩余 %v");
  EXPECT_EQ(values, (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(Fill(LiteralPieces(e->sentence.enUS), values),
            "fetching cloud file list: fetched 3, remain 4");
  EXPECT_EQ(MatchFilled("网络异常", &values), nullptr) << "a key without placeholders is Tr's";
}

TEST_F(I18nTest, ReadersSeeTheOldOrTheNewLanguage) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) SetDefaultLang(i % 2 ? "en_US" : "zh_CN");
    stop = true;
  });
  int reads = 0;
  // Reads go on until the writer is done, and number at least 100 even if it finishes first.
  while (!stop || reads < 100) {
    const std::string got = Tr("网络异常");
    ASSERT_TRUE(got == "网络异常" || got == "network down") << got;
    ++reads;
  }
  writer.join();
}

TEST(CatalogueTest, EveryEntryIsDistinctAndKeepsItsPlaceholders) {
  ASSERT_GT(Entries().size(), 61u);
  EXPECT_EQ(SentenceCount(), Entries().size());  // no key twice
  const std::regex placeholder("%[+]?[a-z%]");
  const auto placeholders = [&](std::string_view text) {
    std::vector<std::string> out;
    const std::string s(text);
    for (std::sregex_iterator it(s.begin(), s.end(), placeholder), end; it != end; ++it) {
      out.push_back(it->str());
    }
    return out;
  };
  for (const CatalogueEntry& e : Entries()) {
    EXPECT_FALSE(e.sentence.enUS.empty()) << e.key;
    EXPECT_EQ(placeholders(e.sentence.enUS), placeholders(e.key)) << e.key;
    EXPECT_EQ(placeholders(e.sentence.zhCN), placeholders(e.key)) << e.key;
    EXPECT_EQ(FindSentence(e.key), &e.sentence) << e.key;
    // zh-CN repeats the key except for the one entry written without the space.
    if (e.key != "创建s3上传失败: %v") {
      EXPECT_EQ(e.sentence.zhCN, e.key);
    }
  }
  EXPECT_EQ(FindSentence("not a key"), nullptr);
}

}  // namespace
}  // namespace syncagent::i18n
