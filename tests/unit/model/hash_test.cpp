/*
 * Pins how a hash is read from text, compared and turned into JSON, and how a key and IV are cut
 * from one plain text. Most hash cases go through ParseHash, so the comparison results also depend
 * on what parsing drops.
 */
#include "model/hash.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace syncagent::model {
namespace {

TEST(HashTest, ParseHash) {
  const std::string md5(32, 'a'), sha1(40, 'b');
  struct P {
    std::string text, method, digest;
  };
  // With no colon the length decides: 32 characters give md5, 40 give sha1, and other lengths give
  // "error" with the text kept as digest. With a colon the first part is the method, the second
  // the digest, and a third is dropped.
  const P cases[] = {
      {md5, "md5", md5},
      {sha1, "sha1", sha1},
      {"abc", "error", "abc"},
      {"", "error", ""},
      {"sha1:ABC", "sha1", "ABC"},
      {"md5:abc:rest", "md5", "abc"},
      {"sha1:", "sha1", ""},
      {":", "", ""},
      {"md5:" + sha1, "md5", sha1},  // an explicit method wins over the length
  };
  for (const P& c : cases) {
    const Hash h = ParseHash(c.text);
    EXPECT_EQ(h.Method(), c.method) << c.text;
    EXPECT_EQ(h.Digest(), c.digest) << c.text;
    EXPECT_EQ(h.String(), c.digest) << "String prints the digest only: " << c.text;
  }
}

TEST(HashTest, EqualIgnoresDigestCaseOnly) {
  struct E {
    std::string a, b;
    bool want;
  };
  // The method must match exactly, case included. "sha1:abc:x" equals "sha1:abc" because parsing
  // has already dropped the "x".
  const E cases[] = {
      {"sha1:ABC", "sha1:abc", true},  {"sha1:ABC", "md5:abc", false},
      {"SHA1:abc", "sha1:abc", false}, {"sha1:abc", "sha1:abd", false},
      {"md5:", "md5:", true},          {"sha1:abc", "sha1:abc:x", true},
  };
  for (const E& c : cases) {
    EXPECT_EQ(ParseHash(c.a).Equal(ParseHash(c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(ParseHash(c.b).Equal(ParseHash(c.a)), c.want) << c.b << " vs " << c.a;
  }
}

TEST(HashTest, JsonIsAnEmptyObject) {
  // Neither direction carries the fields, so a hash does not survive a trip through JSON.
  EXPECT_EQ(nlohmann::json(ParseHash("sha1:abc")).dump(), "{}");
  EXPECT_TRUE(nlohmann::json::parse(R"({"method":"md5"})").get<Hash>().IsEmpty());
}

TEST(EncryptKeyPairTest, KeyAndIvComeFromThePlainText) {
  EncryptKeyPair k;
  k.PlainText = "0123456789abcdefGHIJKLMNOPQRSTUVextra";
  ASSERT_TRUE(k.IsValid());
  // Bytes 0 to 15 are the key and 16 to 31 the IV; "extra" is ignored.
  EXPECT_EQ(k.Key(), "0123456789abcdef");
  EXPECT_EQ(k.IV(), "GHIJKLMNOPQRSTUV");

  // Shorter than 32 bytes: invalid, and neither part is handed out.
  for (size_t n : {0u, 16u, 31u}) {
    // With 16 bytes a whole key would be there, yet Key() still returns nothing.
    k.PlainText = std::string(n, 'k');
    EXPECT_FALSE(k.IsValid()) << n;
    EXPECT_EQ(k.Key(), "") << n;
    EXPECT_EQ(k.IV(), "") << n;
  }
  k.PlainText = std::string(32, 'k');
  EXPECT_TRUE(k.IsValid());
  EXPECT_EQ(k.IV().size(), 16u);

  const auto parsed = nlohmann::json::parse(R"({"keyid":"k1","PlainText":"p","CipherText":"c"})")
                          .get<EncryptKeyPair>();
  EXPECT_EQ(parsed.KeyId, "k1");
  EXPECT_EQ(parsed.CipherText, "c");
}

}  // namespace
}  // namespace syncagent::model
