// The login exchange against a scripted service that holds a real RSA key: key wrapping, the
// double escaping of the form values, the proof of the application secret, token decryption and
// the failures that must leave the session unchanged.
#include "sdk/login.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "sdk/api.h"
#include "sdk/crypto.h"
#include "sdk/errors.h"
#include "sdk/url.h"
#include "sdk/v3_impl.h"
#include "unit/sdk/fake_http.h"
#include "util/encoding.h"

namespace syncagent::sdk {
namespace {

using testing::Captured;
using testing::FakeHttpClient;
using testing::MakeResponse;
using testing::Ok;
using util::Base64Decode;
using util::Base64Encode;
using util::ParseUrl;
using util::QueryUnescape;

// Logs in through the real Builder while a fake client's handler plays the service. Build first
// fetches the server key and then posts a form. The handler unwraps Data with the private key to
// get K and I, decrypts Info with them, checks the password and returns a token encrypted under
// the same pair. What it learns stays in the fixture's members for the tests to check, while
// serverKey_, tokenJson_ and badData_ change what it answers next. One RSA key pair is generated
// on first use and shared by the tests.
struct RsaKey {
  std::shared_ptr<EVP_PKEY> key;
  RsaKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_free) {}
  std::string PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free releases
    // it.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  std::string Decrypt(const std::string& in) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t n = 0;
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    // The call with a null output only reports how much room the result may need. The second call
    // writes the text and sets n to its real length, which is shorter because of the padding, so
    // the string is cut to n at the end.
    EVP_PKEY_decrypt(ctx, nullptr, &n, p, in.size());
    std::string out(n, '\0');
    EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, p, in.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return out;
  }
};

const RsaKey& TestKey() {
  static RsaKey k;
  return k;
}

// Undoes the two query escapes of a form value and the Base64.
std::string unwrap(const std::string& rawFormValue) {
  return *Base64Decode(*QueryUnescape(*QueryUnescape(rawFormValue)));
}

class Login : public ::testing::Test {
 protected:
  util::Result<HttpResponse> answer(const Captured& c) {
    std::string path = ParseUrl(c.Url)->Path;
    if (path == "/open-info/server-key") return Ok({{"Key", serverKey_}});
    if (path != "/account/login") return MakeResponse(404, "", "text/plain");
    loginBody_ = c.Body;
    std::map<std::string, std::string> raw;
    // Split by hand because ParseQuery would already remove one of the two escapes that unwrap
    // expects. For Data=a&Info=b the first round takes Data=a and leaves Info=b; the last part has
    // no '&', so substr takes all of it and rest becomes empty.
    for (std::string_view rest = c.Body; !rest.empty();) {
      size_t amp = rest.find('&');
      std::string_view part = rest.substr(0, amp);
      size_t eq = part.find('=');
      raw[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
      rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    }
    auto ki = nlohmann::json::parse(TestKey().Decrypt(unwrap(raw["Data"])));
    std::string k = ki["K"], i = ki["I"];
    keyText_ = k;
    info_ = nlohmann::json::parse(*CbcAesDecrypt(k, i, unwrap(raw["Info"])));
    // A wrong password is answered with HTTP status 200, so the client has to find the failure in
    // the envelope's Code.
    if (info_["P"] != "pw") return MakeResponse(200, R"({"Code":403001,"DisplayMsg":"密码错误"})");
    std::string token =
        tokenJson_.empty() ? R"({"AccessKey":"AK1","SecretKey":"SK1"})" : tokenJson_;
    // badData_ replaces the whole encrypted field, whereas tokenJson_ replaces only the text
    // inside it, so that decryption works and parsing is what fails.
    std::string data = badData_.empty() ? Base64Encode(*CbcAesEncrypt(k, i, token)) : badData_;
    return Ok({{"Data", data}});
  }

  // The login runs inside Build, so the handler's members must be set before this call. Each call
  // makes a new fake client and the request log starts empty again.
  util::Result<std::shared_ptr<APIv3>> build(const std::string& password) {
    fake_ = std::make_shared<FakeHttpClient>([this](const Captured& c) { return answer(c); });
    return Builder()
        .WithEndPointer("http://svc.test")
        .WithHttpClient(fake_)
        .WithClientIdentity({"0f8fad5b-d9cb-469f-a165-70867728950e", "sa1x7Kq2Lm9Pz4Rt6Wd",
                             "Hn3Vb8Qe2Jr5Tc9Xy4Mu7"})
        .WithCredential({"alice", password})
        .Build();
  }

  std::shared_ptr<FakeHttpClient> fake_;
  std::string serverKey_ = TestKey().PublicPem();
  std::string loginBody_, keyText_, tokenJson_, badData_;
  nlohmann::json info_;
};

TEST_F(Login, PasswordLoginStoresTheDecryptedToken) {
  auto api = build("pw");
  ASSERT_TRUE(api.ok()) << api.error().String();
  EXPECT_EQ(SessionOf(**api).AccessToken.AccessKey, "AK1");
  EXPECT_EQ(SessionOf(**api).AccessToken.SecretKey, "SK1");
  EXPECT_TRUE((*api)->CanReLogin());
  // K is 16 lower-case hex characters and its characters are the AES key.
  EXPECT_EQ(keyText_.size(), 16u);
  EXPECT_EQ(keyText_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(info_["U"], "alice");
  EXPECT_EQ(info_["DevInfo"]["Name"], "sdk");
  EXPECT_EQ(info_["DevInfo"]["Type"], 1);
  EXPECT_EQ(info_["DevInfo"]["AppId"], "sa1x7Kq2Lm9Pz4Rt6Wd");
  EXPECT_EQ(info_["DevInfo"]["Info"]["OSType"], "not-set");
  EXPECT_EQ(info_["DevInfo"]["Verification"],
            HmacSha1Hex("Hn3Vb8Qe2Jr5Tc9Xy4Mu7", "0f8fad5b-d9cb-469f-a165-70867728950e"));
  // The login request is not signed, and the escaped Base64 is escaped again on the wire.
  EXPECT_FALSE(fake_->Requests().back().Has("Authorization"));
  // The wrapped key is 256 bytes, so its Base64 ends in "==" whatever the random bytes are. Each
  // '=' becomes %3D after the first escape and %253D after the second, which guarantees a %25 in
  // the body.
  EXPECT_NE(loginBody_.find("%25"), std::string::npos);
  EXPECT_EQ(loginBody_.find_first_of("+/"), std::string::npos);
  // Requests after the login sign with the new token.
  ASSERT_TRUE((*api)->GetGroupList().ok() || true);
  // The handler answers the group list with 404, so that call's result doesn't matter here, only
  // the header of its recorded request.
  EXPECT_TRUE(fake_->Requests().back().Header("Authorization").starts_with("AK1:"));
}

TEST_F(Login, WrongPasswordFailsTheBuild) {
  auto api = build("wrong");
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().String(), "服务错误: 403001 - 密码错误");
}

TEST_F(Login, BadServerKeysStopBeforeTheLogin) {
  struct Case {
    std::string key, error;
  } cases[] = {
      {"not a pem", "公钥格式错误: no PEM block found"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "公钥格式错误"},
  };
  // The first key has no PEM frame at all; the second has a proper frame around content that is no
  // public key, so it fails one step later. Comparing prefixes leaves the second message's detail
  // open.
  for (const auto& c : cases) {
    serverKey_ = c.key;
    auto api = build("pw");
    ASSERT_FALSE(api.ok());
    EXPECT_TRUE(api.error().String().starts_with(c.error)) << api.error().String();
    EXPECT_EQ(fake_->Requests().size(), 1u);  // only the key was fetched
  }
  // A key of another kind.
  std::shared_ptr<EVP_PKEY> ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  serverKey_ = std::string(data, static_cast<size_t>(n));
  BIO_free(bio);
  auto api = build("pw");
  // The EC key is valid PEM and parses as a public key, so this case gets past the format checks
  // and reaches the check of the key type.
  EXPECT_EQ(api.error().String(), "公钥不是RSA");
}

TEST_F(Login, BadTokenAnswersAreErrorsAndKeepTheOldToken) {
  auto api = build("pw");
  ASSERT_TRUE(api.ok());
  (*api)->ResetToken({"OLD", "OLDSK"}, "");
  // The first value fails as Base64. The second decodes to 17 bytes, which is not a multiple of
  // the 16-byte AES block, so it fails in decryption.
  for (std::string bad : {std::string("!!notbase64"), Base64Encode("0123456789abcdef0")}) {
    badData_ = bad;
    EXPECT_FALSE((*api)->Login().ok());
  }
  // While badData_ is set the handler ignores tokenJson_, so it has to be cleared before the third
  // failure, a token that decrypts but isn't JSON.
  badData_.clear();
  tokenJson_ = "not json";
  EXPECT_FALSE((*api)->Login().ok());
  EXPECT_EQ(SessionOf(**api).AccessToken.AccessKey, "OLD");
}

TEST(LoginPieces, PayloadOfBlockLengthGetsAFullPaddingBlock) {
  std::string plain(32, 'x');
  auto field = EncryptLoginField("0123456789abcdef", "fedcba9876543210", plain);
  ASSERT_TRUE(field.ok());
  auto cipher = *Base64Decode(*QueryUnescape(*field));
  // 32 bytes already fill two blocks, and the padding must still add something for decryption to
  // remove, so a third block of 16 bytes follows: 32 + 16 = 48. The field carries a single escape
  // at this stage, hence the one QueryUnescape above.
  EXPECT_EQ(cipher.size(), 48u);
  auto again = CbcAesDecrypt("0123456789abcdef", "fedcba9876543210", cipher);
  EXPECT_EQ(*again, plain);
  auto ki = NewAesKI();
  ASSERT_TRUE(ki.ok());
  EXPECT_EQ(AesKIJson(*ki), R"({"K":")" + ki->K + R"(","I":")" + ki->I + R"("})");
}

}  // namespace
}  // namespace syncagent::sdk
