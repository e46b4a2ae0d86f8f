// MD5 against the test suite of RFC 1321 (appendix A.5).
#include <gtest/gtest.h>

#include <string>

#include "rung1/md5.h"
#include "rung1/strtools.h"

namespace {

std::string Hex(const uint8_t* digest) {
  char text[33];
  Q_BytesToHex(digest, MD5_DIGEST_LENGTH, text, sizeof(text));
  return text;
}

struct Vector {
  const char* message;
  const char* digest;
};

const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcTestSuite) {
  for (const Vector& v : kRfcVectors) {
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5_ProcessSingleBuffer(v.message, strlen(v.message), digest);
    EXPECT_EQ(Hex(digest), v.digest) << '"' << v.message << '"';
  }
}

// Pieces of every size from 1 to 130 bytes (across the 64-byte blocks and the
// 56-byte padding limit) give the digest of the whole message.
TEST(Md5, PiecewiseEqualsWhole) {
  std::string message;
  for (int i = 0; i < 1000; ++i) message.push_back(static_cast<char>(i * 31 + (i >> 3)));
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    uint8_t whole[MD5_DIGEST_LENGTH];
    MD5_ProcessSingleBuffer(message.data(), length, whole);
    for (size_t piece = 1; piece <= 130; ++piece) {
      MD5Context_t ctx;
      MD5_Init(&ctx);
      for (size_t at = 0; at < length; at += piece)
        MD5_ProcessBuffer(&ctx, message.data() + at, std::min(piece, length - at));
      uint8_t digest[MD5_DIGEST_LENGTH];
      MD5_Final(digest, &ctx);
      ASSERT_EQ(Hex(digest), Hex(whole)) << "length " << length << " piece " << piece;
    }
  }
}

// One million 'a' (a classic check of long inputs).
TEST(Md5, MillionA) {
  std::string message(1000000, 'a');
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5_ProcessSingleBuffer(message.data(), message.size(), digest);
  EXPECT_EQ(Hex(digest), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
