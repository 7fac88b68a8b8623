/*
 * Checks how errors are sorted by two questions: must the folder stop, and with which message, and
 * was this merely a cancellation. Each table feeds sentinels, wrapped errors, service codes and
 * network errors to IsMustStopSync or IsCancellation, with plain texts that look like sentinels as
 * counterexamples. Messages depend on the process-wide default language, so the tests that compare
 * them set it first.
 */
#include "core/sync_errors.h"

#include <gtest/gtest.h>

#include <chrono>

#include "i18n/i18n.h"
#include "sdk/errors.h"
#include "util/context.h"

namespace syncagent::core {
namespace {

TEST(IsMustStopSyncTest, DecidesByIdentityAndServiceCode) {
  i18n::SetDefaultLang("zh-CN");
  // Named here because the expected messages below are built from their own String().
  util::Error permission = sdk::MakeServiceError(403401, "没有权限");
  util::Error token = sdk::MakeServiceError(403002, "token失效");
  util::Error banned = sdk::MakeServiceError(4031014, "版本已禁用");
  struct Case {
    const char* name;
    util::Error err;
    bool stop;
    // Empty when the sync need not stop.
    std::string message;
  };
  // Sentinels yield a fixed text, even when wrapped. Permission and token codes put a prefix
  // before the whole error, so 607001 with text x ends in "607001 - x", while the banned version
  // keeps its own string without a prefix. Codes count one by one: 403401 stops the sync, but
  // 403430 and 403999 do not.
  const Case cases[] = {
      {"remote root deleted", ErrRemoteRootDeleted, true, "云端目录已删除"},
      {"remote root moved", ErrRemoteRootMoved, true, "云端目录已移动"},
      {"local root deleted", ErrLocalRootDeleted, true, "本地目录已删除"},
      {"remote storage", ErrRemoteInsufficientStorage, true, "云端存储不足"},
      {"local storage", ErrLocalInsufficientStorage, true, "本地存储不足"},
      {"remote permission", ErrInsufficientRemotePermission, true, "云端目录权限不足"},
      {"a sentinel wrapped in context", util::Error::Wrap("扫描", ErrRemoteRootMoved), true,
       "云端目录已移动"},
      {"ErrStop keeps the inner text", NewErrStop(util::Error("磁盘已拔出")), true, "磁盘已拔出"},
      {"storage code 403905", sdk::MakeServiceError(403905, "空间不足"), true, "云端存储不足"},
      {"storage code 403908", sdk::MakeServiceError(403908, "空间不足"), true, "云端存储不足"},
      {"permission code", permission, true, "权限不足: " + permission.String()},
      {"permission code 607001", sdk::MakeServiceError(607001, "x"), true,
       "权限不足: 服务错误: 607001 - x"},
      {"invalid token", token, true, "认证token无效: " + token.String()},
      {"banned version 4031014", banned, true, banned.String()},
      {"six-digit code in no list", sdk::MakeServiceError(403999, "其他"), false, ""},
      {"existing entry", sdk::MakeServiceError(403430, "已存在"), false, ""},
      {"network error", sdk::MakeNetworkError("请求出错", util::Error("reset"), 104), false, ""},
      {"cancelled sync", ErrCanceled, false, ""},
      {"a text equal to a sentinel's is not the sentinel", util::Error("云端目录已删除"), false,
       ""},
      {"plain error", util::Error("boom"), false, ""},
      {"no error", util::Error(), false, ""},
  };
  for (const Case& c : cases) {
    StopDecision d = IsMustStopSync(c.err);
    EXPECT_EQ(d.stop, c.stop) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
  }
}

TEST(IsMustStopSyncTest, ServiceMessagesAreTranslatedIntoTheCurrentLanguage) {
  i18n::SetDefaultLang("en-US");
  util::Error permission = sdk::MakeServiceError(403401, "没有权限");
  // Only the prefix changes with the language; the rest is the service error's own string.
  EXPECT_EQ(IsMustStopSync(permission).message, "permission denied: " + permission.String());
  // The storage text is expected to be the same as under zh-CN.
  EXPECT_EQ(IsMustStopSync(sdk::MakeServiceError(403906, "x")).message, "云端存储不足");
  // The default language outlives the test, so it is put back for those that follow. A failed
  // EXPECT does not return early, so this line is still reached.
  i18n::SetDefaultLang("zh-CN");
}

TEST(IsCancellationTest, StopsAndContextEndsButNotFailures) {
  // Despite its name, this comes from a context that nobody cancelled; the table uses it as the
  // running one.
  util::Error ended = util::Context::Background().WithCancel().Err();
  util::Context canceled = util::Context::Background().WithCancel();
  canceled.Cancel();
  // A zero timeout expires at once, so the test needs no sleep.
  util::Context late = util::Context::Background().WithTimeout(std::chrono::seconds(0));
  struct Case {
    const char* name;
    util::Error err;
    bool cancellation;
  };
  // For sdk network errors the cause decides: one wrapping a context deadline is a cancellation,
  // one wrapping "reset" is a failure.
  const Case cases[] = {
      {"context canceled", util::ErrCanceled, true},
      {"a context's own deadline", util::ErrDeadlineExceeded, true},
      {"what a cancelled context says", canceled.Err(), true},
      {"what an expired context says", late.Err(), true},
      {"sync canceled", ErrCanceled, true},
      {"task canceled", ErrTaskCanceled, true},
      {"wrapped in context", util::Error::Wrap("上传", ErrTaskCanceled), true},
      {"sdk canceled request", sdk::MakeCanceledError(util::Error("body closed")), true},
      {"sdk request cut by a deadline",
       sdk::MakeNetworkError("请求超时", util::ErrDeadlineExceeded), true},
      {"network failure", sdk::MakeNetworkError("请求出错", util::Error("reset"), 104), false},
      {"service refusal", sdk::MakeServiceError(404001, "不存在"), false},
      {"a text equal to a sentinel's", util::Error("取消同步"), false},
      {"root problem", ErrLocalRootDeleted, false},
      {"a running context", ended, false},
      {"no error", util::Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCancellation(c.err), c.cancellation) << c.name;
}

}  // namespace
}  // namespace syncagent::core
