// drive-emulator, run under an open-file limit of 1024, against hostile local clients: hundreds of
// idle and slow connections, requests without Host, bad chunk sizes, oversized trailers, ranges
// that do not parse. After each, a signed listing on a fresh connection must still be answered
// within a few seconds, and the emulator must still run and stop cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/servers/launch.h"
#include "support/drive_client.h"

namespace syncagent::servers_test {
namespace {

using std::chrono::seconds;
using testsupport::ParseResponse;
using testsupport::RawExchange;

class EmulatorStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseOwnFileLimit();
    ASSERT_TRUE(
        StartWithFileLimit(emulator_, testsupport::EmulatorBinary(),
                           {"-listen", "127.0.0.1:0", "-state", emulator_.Dir().string() + "/state",
                            "-log_dir", emulator_.Dir().string(), "-client-id",
                            testsupport::kClientId, "-client-secret", testsupport::kClientSecret},
                           1024));
    std::string listening = FirstLine(emulator_, seconds(15));
    ASSERT_FALSE(listening.empty()) << emulator_.Stderr();
    base_ = "http://" + listening;
    port_ = uint16_t(std::stoi(listening.substr(listening.rfind(':') + 1)));
    testsupport::DriveClient login(base_);
    ASSERT_EQ(login.Login("demo", "demo123").Code(), 200000);
    accessKey_ = login.AccessKey();
    secretKey_ = login.SecretKey();
  }
  void TearDown() override {
    emulator_.Signal(SIGTERM);
    EXPECT_EQ(emulator_.Wait(), 0) << emulator_.Stderr();
  }

  // A signed listing of the root on a fresh connection, answered within a few seconds. The
  // client runs on a thread of its own, left behind if the answer never comes.
  bool ListingAnswers() {
    auto code = std::make_shared<std::promise<int64_t>>();
    auto answered = code->get_future();
    std::thread([code, base = base_, ak = accessKey_, sk = secretKey_] {
      testsupport::DriveClient c(base);
      c.SetToken(ak, sk);
      code->set_value(
          c.Get("/file/list", {{"FileId", "0"}, {"Offset", "0"}, {"Limit", "10"}}).Code());
    }).detach();
    return answered.wait_for(seconds(5)) == std::future_status::ready && answered.get() == 200000;
  }
  void ExpectAlive() {
    EXPECT_TRUE(ListingAnswers());
    EXPECT_TRUE(emulator_.Running()) << emulator_.Stderr();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  Process emulator_;
  std::string base_;
  uint16_t port_ = 0;
  std::string accessKey_, secretKey_;
};

TEST_F(EmulatorStressTest, IdleAndSlowConnectionsDoNotStarveIt) {
  ExpectFloodDoesNotLockOthersOut(port_, "GET /file/list HTTP/1.1\r\n",
                                  [&] { return ListingAnswers(); });
  ExpectAlive();
}

TEST_F(EmulatorStressTest, MalformedRequestsGetAnAnswerAndEndOnlyTheirConnection) {
  struct Case {
    std::string raw;
    int status;
  };
  std::vector<Case> cases = {
      {"GET /account/info HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"GET /account/info HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + host() +
           "\r\nConnection: close\r\n\r\n",
       400},
      {"POST /account/login HTTP/1.1\r\nHost: " + host() +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0"
           "\r\n\r\n",
       400},
      {"GET /account/info HTTP/1.1\r\nHost: " + host() + "\r\nX: " + std::string(20000, 'x') +
           "\r\n\r\n",
       431},
      {"\x16\x03\x01 garbage\r\n\r\n", 400},
  };
  for (const auto& trailer : OversizedTrailers())
    cases.push_back({ChunkedWithTrailer("POST", "/account/login", host(), trailer), 400});
  for (const auto& c : cases)
    EXPECT_EQ(ParseResponse(RawExchange(port_, c.raw, seconds(5))).status, c.status)
        << c.raw.substr(0, 80);
  ExpectAlive();
}

TEST_F(EmulatorStressTest, RangesThatDoNotParseServeTheWholeContent) {
  testsupport::DriveClient c(base_);
  c.SetToken(accessKey_, secretKey_);
  std::string data = "0123456789abcdef";
  testsupport::Response up = c.Upload(0, "r.txt", data, testsupport::Sha1Hex(data));
  ASSERT_EQ(up.Code(), 200000) << up.body;
  int64_t id = up.Content()["Metadata"]["Id"];
  for (const char* range : {"bytes=abc-2", "bytes= 1-2", "bytes=x-", "bytes=-2x"}) {
    testsupport::Response r = c.Download(id, 0, range);
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.body, data) << range;
  }
  testsupport::Response huge = c.Download(id, 0, "bytes=2-99999999999999999999");
  EXPECT_EQ(huge.status, 206);
  EXPECT_EQ(huge.body, data.substr(2));
  ExpectAlive();
}

}  // namespace
}  // namespace syncagent::servers_test
