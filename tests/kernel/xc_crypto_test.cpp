// Xc cryptography against the published vectors: SHA-1 (FIPS 180-1), HMAC-SHA1 (RFC 2202)
// and RC4 (RFC 6229 and the classic short vectors), with the split-update and null cases.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/kernel.h"

namespace {

// Runs SHA-1, HMAC-SHA1 and RC4 over published vectors and compares the results as lowercase hex
// text. Small helpers turn strings and repeated values into byte vectors, and a SHA-1 helper feeds
// a message in pieces of a chosen size. The vector tests also cut the same input at different
// places, because the contexts must carry their state across calls. The remaining tests pass null
// or empty arguments and check what the call leaves unchanged or answers.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Copies the characters without a terminator, so "abc" gives three bytes.
std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}
std::vector<uint8_t> Repeat(uint8_t value, size_t count) {
  return std::vector<uint8_t>(count, value);
}

// Hashes the message in pieces of at most `chunk` bytes, which must not be 0 because the loop
// advances by it. An empty message gets no update at all, only init and final.
std::string Sha1(const std::vector<uint8_t>& message, size_t chunk) {
  XcSha1Context context;
  xbox_Sha1Init(&context);
  for (size_t at = 0; at < message.size(); at += chunk) {
    // The last piece may be short: 1000000 bytes by 63 end with a piece of 1 byte.
    const size_t take = message.size() - at < chunk ? message.size() - at : chunk;
    xbox_Sha1Update(&context, message.data() + at, static_cast<uint32_t>(take));
  }
  uint8_t digest[20];
  xbox_Sha1Final(&context, digest);
  return Hex(digest, 20);
}

TEST(XcCrypto, Sha1MatchesTheStandardVectorsInAnyChunking) {
  struct Case {
    std::vector<uint8_t> message;
    const char* digest;
  };
  // The 56-byte message leaves no room in its 64-byte block for the padding byte and the 8-byte
  // length, so padding spills into a second block.
  const Case cases[] = {
      {Bytes(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Repeat('a', 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    // Byte by byte, one short of a block, exactly a block, and more than the longest message,
    // which makes a single update.
    for (size_t chunk : {size_t{1}, size_t{63}, size_t{64}, size_t{1000001}}) {
      if (c.message.size() > 100000 && chunk == 1) continue;  // keep the long vector quick
      EXPECT_EQ(Sha1(c.message, chunk), c.digest) << c.message.size() << " by " << chunk;
    }
  }
}

TEST(XcCrypto, Sha1IgnoresNullArgumentsAndEmptyUpdates) {
  XcSha1Context context;
  xbox_Sha1Init(nullptr);
  xbox_Sha1Init(&context);
  const uint8_t abc[] = {'a', 'b', 'c'};
  xbox_Sha1Update(nullptr, abc, 3);
  xbox_Sha1Update(&context, nullptr, 3);
  xbox_Sha1Update(&context, abc, 0);
  // The only update that may count; the digest of "abc" below proves that the three before it
  // added nothing.
  xbox_Sha1Update(&context, abc, 3);
  xbox_Sha1Final(&context, nullptr);  // does nothing
  uint8_t digest[20];
  // Still gives the right digest only if the call with a null digest left the context unfinished.
  xbox_Sha1Final(&context, digest);
  EXPECT_EQ(Hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(XcCrypto, HmacSha1MatchesRfc2202) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* digest;
  };
  std::vector<uint8_t> key4;
  // Key bytes 0x01 to 0x19, 25 in all.
  for (uint8_t b = 1; b <= 25; ++b) key4.push_back(b);
  // The 80-byte keys exceed the 64-byte block, so HMAC hashes them first. The truncation vector is
  // compared at its full 20 bytes.
  const Case cases[] = {
      {Repeat(0x0B, 20), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Repeat(0xAA, 20), Repeat(0xDD, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, Repeat(0xCD, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Repeat(0x0C, 20), Bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Repeat(0xAA, 80), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Repeat(0xAA, 80),
       Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : cases) {
    // The message is data 1 followed by data 2: every split gives the same digest.
    for (size_t split : {size_t{0}, c.data.size() / 3, c.data.size()}) {
      // For "Hi There" the splits are 0, 2 and 8, so the first and last leave one of the two data
      // parts empty.
      uint8_t digest[20] = {};
      xbox_HmacSha1(c.key.data(), static_cast<uint32_t>(c.key.size()), c.data.data(),
                    static_cast<uint32_t>(split), c.data.data() + split,
                    static_cast<uint32_t>(c.data.size() - split), digest);
      EXPECT_EQ(Hex(digest, 20), c.digest) << "split " << split;
    }
  }
  uint8_t untouched[20] = {};
  // A null key with a nonzero length must leave the digest buffer as it was.
  xbox_HmacSha1(nullptr, 4, cases[1].data.data(), 4, nullptr, 0, untouched);
  EXPECT_EQ(Hex(untouched, 20), std::string(40, '0'));
}

TEST(XcCrypto, Rc4MatchesPublishedKeystreams) {
  struct Case {
    std::vector<uint8_t> key, plaintext;
    const char* ciphertext;
  };
  // RC4 XORs its keystream into the data, so zero plaintext yields the keystream itself.
  const Case cases[] = {
      {{1, 2, 3, 4, 5},
       Repeat(0, 32),
       "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
      {{1, 2, 3, 4, 5, 6, 7, 8},
       Repeat(0, 32),
       "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       Repeat(0, 16),
       "9ac7cc9a609d1ef7b2932899cde41b97"},
      {Bytes("Key"), Bytes("Plaintext"), "bbf316e8d940af0ad3"},
      {Bytes("Secret"), Bytes("Attack at dawn"), "4543cb48deea40ac797757fb1333"},
  };
  for (const Case& c : cases) {
    XcRc4State state;
    xbox_Rc4Schedule(&state, static_cast<uint32_t>(c.key.size()), c.key.data());
    EXPECT_EQ(state.i, 0);
    EXPECT_EQ(state.j, 0);
    std::vector<uint8_t> data = c.plaintext;
    // Two applications continue one keystream.
    const uint32_t half = static_cast<uint32_t>(data.size() / 2);
    // "Plaintext" is cut into 4 and 5 bytes; the second call is right only if the state moved on
    // by exactly 4.
    xbox_Rc4Apply(&state, half, data.data());
    xbox_Rc4Apply(&state, static_cast<uint32_t>(data.size()) - half, data.data() + half);
    EXPECT_EQ(Hex(data.data(), data.size()), c.ciphertext);
    // Decryption is the same operation.
    xbox_Rc4Schedule(&state, static_cast<uint32_t>(c.key.size()), c.key.data());
    // The new schedule above restarts the keystream. This time the data goes through in one call,
    // which must undo what two calls did.
    xbox_Rc4Apply(&state, static_cast<uint32_t>(data.size()), data.data());
    EXPECT_EQ(data, c.plaintext);
  }
}

TEST(XcCrypto, Rc4ScheduleIgnoresMissingKeys) {
  XcRc4State state;
  // A schedule that ran would set i to 0, so the fill value surviving shows that all three calls
  // returned early.
  std::memset(&state, 0x5A, sizeof(state));
  const uint8_t key[] = {1};
  xbox_Rc4Schedule(&state, 0, key);
  xbox_Rc4Schedule(&state, 1, nullptr);
  xbox_Rc4Schedule(nullptr, 1, key);
  EXPECT_EQ(state.permutation[0], 0x5A);
  EXPECT_EQ(state.i, 0x5A);
}

TEST(XcCrypto, PublicKeyServicesPassNothing) {
  uint8_t signature[256] = {}, key[284] = {}, digest[20] = {};
  EXPECT_EQ(xbox_Pkcs1SignatureCheck(signature, key, digest), 0u);
  // Null pointers must get the same answer as buffers, without being read.
  EXPECT_EQ(xbox_Pkcs1SignatureCheck(nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(xbox_PublicKeyLength(key), 0u);
}

}  // namespace
