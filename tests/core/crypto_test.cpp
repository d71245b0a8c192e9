// Tests of the symmetric primitives against published vectors (NIST SP 800-38A, RFC 4231,
// FIPS 180) and against their own definitions where no vector exists (KDF2, PBKDF2 with
// one or two iterations), computed independently with OpenSSL where that is the clearer check.
#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    return static_cast<std::uint8_t>(c - 'a' + 10);
  };
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- AES-CTR ------------------------------------------------------------------------------

constexpr std::string_view kNistCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr std::string_view kNistPlaintext =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";

struct CtrVector {
  const char* name;
  std::string_view key;
  std::string_view ciphertext;
};

// SP 800-38A F.5.1/F.5.2 (AES-128), F.5.3/F.5.4 (AES-192), F.5.5/F.5.6 (AES-256).
const CtrVector kCtrVectors[] = {
    {"Aes128", "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce"
     "9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab"
     "1e031dda2fbe03d1792170a0f3009cee"},
    {"Aes192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b"
     "090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf7"
     "4f78a7f6d29809585a97daec58c6b050"},
    {"Aes256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228"
     "f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d"
     "dfc9c58db67aada613c2dd08457941a6"},
};

class AesCtrVectorTest : public testing::TestWithParam<CtrVector> {};

TEST_P(AesCtrVectorTest, Encrypts) {
  const Bytes key = hex(GetParam().key), iv = hex(kNistCounter), in = hex(kNistPlaintext);
  Bytes out(in.size());
  aes_ctr(key, iv, in, out.data());
  EXPECT_EQ(to_hex(out), GetParam().ciphertext);
}

TEST_P(AesCtrVectorTest, Decrypts) {
  const Bytes key = hex(GetParam().key), iv = hex(kNistCounter), in = hex(GetParam().ciphertext);
  Bytes out(in.size());
  aes_ctr(key, iv, in, out.data());
  EXPECT_EQ(to_hex(out), kNistPlaintext);
}

TEST_P(AesCtrVectorTest, InPlace) {
  const Bytes key = hex(GetParam().key), iv = hex(kNistCounter);
  Bytes buffer = hex(kNistPlaintext);
  aes_ctr(key, iv, buffer, buffer.data());
  EXPECT_EQ(to_hex(buffer), GetParam().ciphertext);
}

// Chunks that do not fall on block boundaries: the cipher must carry the unused part of a
// keystream block over to the next update.
TEST_P(AesCtrVectorTest, IncrementalInUnalignedChunks) {
  const Bytes key = hex(GetParam().key), iv = hex(kNistCounter), in = hex(kNistPlaintext);
  Bytes out(in.size());
  AesCtr cipher(key, iv);
  std::size_t done = 0;
  for (std::size_t chunk : {1, 15, 17, 3, 28}) {
    cipher.update(ByteView(in).subspan(done, chunk), out.data() + done);
    done += chunk;
  }
  ASSERT_EQ(done, in.size());
  EXPECT_EQ(to_hex(out), GetParam().ciphertext);
}

INSTANTIATE_TEST_SUITE_P(Sp800_38a, AesCtrVectorTest, testing::ValuesIn(kCtrVectors),
                         [](const auto& info) { return info.param.name; });

Bytes aes_ecb_block(const Bytes& key, const Bytes& block) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes out(block.size() + kAesBlockSize);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_ecb(), key.data(), nullptr, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(),
                              static_cast<int>(block.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The counter is the whole 128-bit block: from all-ones it wraps to zero, it does not stop at
// 64 bits or leave the upper half alone.
TEST(AesCtrTest, CounterWrapsAsOne128BitInteger) {
  const Bytes key = hex(kCtrVectors[2].key);
  const Bytes iv(16, 0xff), zeros(32, 0);
  Bytes keystream(zeros.size());
  aes_ctr(key, iv, zeros, keystream.data());
  EXPECT_EQ(Bytes(keystream.begin(), keystream.begin() + 16), aes_ecb_block(key, iv));
  EXPECT_EQ(Bytes(keystream.begin() + 16, keystream.end()), aes_ecb_block(key, Bytes(16, 0)));
}

struct BadArguments {
  const char* name;
  std::size_t key_size;
  std::size_t iv_size;
  const char* message;
};

const BadArguments kBadArguments[] = {
    {"Key20", 20, 16, "Invalid key size (160) for AES."},
    {"Key0", 0, 16, "Invalid key size (0) for AES."},
    {"Key64", 64, 16, "Invalid key size (512) for AES."},
    {"Iv8", 32, 8, "Invalid IV size (8) for CTR mode; expected 16 bytes."},
    {"Iv0", 16, 0, "Invalid IV size (0) for CTR mode; expected 16 bytes."},
};

class AesCtrArgumentTest : public testing::TestWithParam<BadArguments> {};

TEST_P(AesCtrArgumentTest, ThrowsBeforeWriting) {
  // A recognisable key: the message must not leak it.
  const Bytes key(GetParam().key_size, 0x41), iv(GetParam().iv_size, 0);
  const Bytes in(32, 0);
  Bytes out(32, 0x5a);
  try {
    aes_ctr(key, iv, in, out.data());
    FAIL() << "no ArgumentError";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
  EXPECT_EQ(out, Bytes(32, 0x5a));
  EXPECT_THROW(AesCtr(key, iv), ArgumentError);
  EXPECT_THROW(check_aes_ctr_arguments(key, iv), ArgumentError);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AesCtrArgumentTest, testing::ValuesIn(kBadArguments),
                         [](const auto& info) { return info.param.name; });

// ---- HMAC-SHA384 --------------------------------------------------------------------------

struct HmacVector {
  const char* name;
  Bytes key;
  Bytes data;
  std::string_view mac;  // a prefix of the full MAC where the case truncates it
};

const HmacVector kRfc4231[] = {
    {"Case1", Bytes(20, 0x0b), text("Hi There"),
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
     "faea9ea9076ede7f4af152e8b2fa9cb6"},
    {"Case2", text("Jefe"), text("what do ya want for nothing?"),
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
     "8e2240ca5e69e2c78b3239ecfab21649"},
    {"Case3", Bytes(20, 0xaa), Bytes(50, 0xdd),
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b"
     "2a5ab39dc13814b94e3ab6e101a34f27"},
    {"Case4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e"
     "6801dd23c4a7d679ccf8a386c674cffb"},
    {"Case5", Bytes(20, 0x0c), text("Test With Truncation"), "3abf34c3503b2a23a46efc619baef897"},
    {"Case6", Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c6"
     "0c2ef6ab4030fe8296248df163f44952"},
    {"Case7", Bytes(131, 0xaa),
     text("This is a test using a larger than block-size key and a larger than block-size "
          "data. The key needs to be hashed before being used by the HMAC algorithm."),
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5"
     "a678cc31e799176d3860e6110c46523e"},
};

class HmacVectorTest : public testing::TestWithParam<HmacVector> {};

TEST_P(HmacVectorTest, OneShot) {
  std::array<std::uint8_t, kSha384Size> mac;
  hmac_sha384(GetParam().key, GetParam().data, mac.data());
  EXPECT_EQ(to_hex(mac).substr(0, GetParam().mac.size()), GetParam().mac);
}

TEST_P(HmacVectorTest, IncrementalByteByByte) {
  HmacSha384 hmac(GetParam().key);
  for (std::uint8_t byte : GetParam().data) hmac.update(ByteView(&byte, 1));
  std::array<std::uint8_t, kSha384Size> mac;
  hmac.finish(mac.data());
  EXPECT_EQ(to_hex(mac).substr(0, GetParam().mac.size()), GetParam().mac);
}

INSTANTIATE_TEST_SUITE_P(Rfc4231, HmacVectorTest, testing::ValuesIn(kRfc4231),
                         [](const auto& info) { return info.param.name; });

// HMAC pads keys to the block size with zeros, so the empty key and a block of zeros agree.
// This catches an empty key being taken as "no key" by the MAC API.
TEST(HmacTest, EmptyKeyEqualsZeroBlockKey) {
  const Bytes data = text("message");
  std::array<std::uint8_t, kSha384Size> empty_key_mac, zero_key_mac;
  hmac_sha384({}, data, empty_key_mac.data());
  hmac_sha384(Bytes(kSha384BlockSize, 0), data, zero_key_mac.data());
  EXPECT_EQ(empty_key_mac, zero_key_mac);
}

TEST(HmacTest, Verify) {
  const HmacVector& v = kRfc4231[1];
  const Bytes mac = hex(v.mac);
  EXPECT_TRUE(hmac_sha384_verify(v.key, v.data, mac));

  Bytes flipped = mac;
  flipped.back() ^= 0x01;
  EXPECT_FALSE(hmac_sha384_verify(v.key, v.data, flipped));
  // A truncated or extended digest never verifies, even when the common prefix matches.
  EXPECT_FALSE(hmac_sha384_verify(v.key, v.data, ByteView(mac).first(16)));
  EXPECT_FALSE(hmac_sha384_verify(v.key, v.data, concat(mac, Bytes{0})));
  EXPECT_FALSE(hmac_sha384_verify(v.key, v.data, {}));
}

TEST(HmacTest, SpentAfterFinish) {
  HmacSha384 hmac(text("key"));
  std::array<std::uint8_t, kSha384Size> mac;
  hmac.finish(mac.data());
  EXPECT_THROW(hmac.update(text("more")), CryptoError);
  EXPECT_THROW(hmac.finish(mac.data()), CryptoError);
}

// ---- SHA-384, hex -------------------------------------------------------------------------

TEST(Sha384Test, Fips180Examples) {
  EXPECT_EQ(sha384_hex(text("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(sha384_hex({}),
            "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
            "274edebfe76f65fbd51ad2f14898b95b");
}

TEST(HexTest, LowercaseAllNibbles) {
  EXPECT_EQ(to_hex(hex("000f10a0ff7e")), "000f10a0ff7e");
  EXPECT_EQ(to_hex(Bytes{0xAB, 0xCD}), "abcd");
  EXPECT_EQ(to_hex({}), "");
}

// ---- PBKDF2, KDF2 -------------------------------------------------------------------------

std::array<std::uint8_t, kSha384Size> hmac(const Bytes& key, const Bytes& data) {
  std::array<std::uint8_t, kSha384Size> out;
  hmac_sha384(key, data, out.data());
  return out;
}

// RFC 8018: block 1 is U1 ^ U2 ^ ... with U1 = HMAC(P, S || be32(1)), Ui = HMAC(P, U(i-1)).
TEST(Pbkdf2Test, FirstBlockFollowsDefinition) {
  const Bytes secret = text("password"), salt = text("salt");
  const auto u1 = hmac(secret, concat(salt, Bytes{0, 0, 0, 1}));
  const auto u2 = hmac(secret, Bytes(u1.begin(), u1.end()));
  Bytes xored(kSha384Size);
  for (std::size_t i = 0; i < xored.size(); ++i) xored[i] = u1[i] ^ u2[i];

  Bytes one(kSha384Size), two(kSha384Size);
  pbkdf2_hmac_sha384(secret, salt, 1, one);
  pbkdf2_hmac_sha384(secret, salt, 2, two);
  EXPECT_EQ(one, Bytes(u1.begin(), u1.end()));
  EXPECT_EQ(two, xored);
}

TEST(Pbkdf2Test, DeterministicAndSensitiveToEveryInput) {
  const Bytes secret = text("correct horse"), salt = hex("00112233445566778899aabbccddeeff");
  Bytes a(32), b(32), other(32);
  pbkdf2_hmac_sha384(secret, salt, 1000, a);
  pbkdf2_hmac_sha384(secret, salt, 1000, b);
  EXPECT_EQ(a, b);
  pbkdf2_hmac_sha384(secret, salt, 1001, other);
  EXPECT_NE(a, other);
  pbkdf2_hmac_sha384(text("correct horsf"), salt, 1000, other);
  EXPECT_NE(a, other);
  // A shorter output is a prefix of the longer one.
  Bytes longer(80);
  pbkdf2_hmac_sha384(secret, salt, 1000, longer);
  EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 32), a);
}

TEST(Pbkdf2Test, RejectsZeroIterationsAndEmptyOutput) {
  Bytes out(32);
  EXPECT_THROW(pbkdf2_hmac_sha384(text("p"), text("s"), 0, out), ArgumentError);
  EXPECT_THROW(pbkdf2_hmac_sha384(text("p"), text("s"), 1, {}), ArgumentError);
}

TEST(Kdf2Test, BlocksAreSha384OfSecretAndCounter) {
  const Bytes secret = hex("9f0a2c6b7d");
  std::array<std::uint8_t, kSha384Size> first, second;
  sha384(concat(secret, Bytes{0, 0, 0, 1}), first.data());
  sha384(concat(secret, Bytes{0, 0, 0, 2}), second.data());

  Bytes out32(32);
  kdf2_sha384(secret, out32);
  EXPECT_EQ(out32, Bytes(first.begin(), first.begin() + 32));

  Bytes out64(64);
  kdf2_sha384(secret, out64);
  EXPECT_EQ(Bytes(out64.begin(), out64.begin() + 48), Bytes(first.begin(), first.end()));
  EXPECT_EQ(Bytes(out64.begin() + 48, out64.end()), Bytes(second.begin(), second.begin() + 16));
}

// ---- ct_equal, random, FIPS ---------------------------------------------------------------

struct EqualCase {
  const char* name;
  Bytes a, b;
  bool equal;
};

const EqualCase kEqualCases[] = {
    {"Same", hex("00112233"), hex("00112233"), true},
    {"BothEmpty", {}, {}, true},
    {"FirstByte", hex("01112233"), hex("00112233"), false},
    {"LastByte", hex("00112233"), hex("00112232"), false},
    {"Prefix", hex("001122"), hex("00112233"), false},
    {"EmptyAndNot", {}, hex("00"), false},
};

class CtEqualTest : public testing::TestWithParam<EqualCase> {};

TEST_P(CtEqualTest, Compares) {
  EXPECT_EQ(ct_equal(GetParam().a, GetParam().b), GetParam().equal);
  EXPECT_EQ(ct_equal(GetParam().b, GetParam().a), GetParam().equal);
}

INSTANTIATE_TEST_SUITE_P(Cases, CtEqualTest, testing::ValuesIn(kEqualCases),
                         [](const auto& info) { return info.param.name; });

TEST(RandomTest, FillsTheWholeBuffer) {
  // A byte the generator never writes stays zero in every draw; a written byte is zero in all
  // 16 draws with probability 2^-128.
  Bytes seen(64, 0);
  for (int draw = 0; draw < 16; ++draw) {
    Bytes out(64, 0);
    random_bytes(out);
    for (std::size_t i = 0; i < out.size(); ++i) seen[i] |= out[i];
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NE(seen[i], 0) << "byte " << i;

  Bytes a(32), b(32);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
}

// Whether OpenSSL could load a FIPS provider, tried in a library context of its own so that the
// process's default context is left untouched.
bool fips_provider_installed() {
  OSSL_LIB_CTX* probe = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* fips = OSSL_PROVIDER_try_load(probe, "fips", 0);
  const bool found = fips != nullptr;
  if (fips != nullptr) OSSL_PROVIDER_unload(fips);
  OSSL_LIB_CTX_free(probe);
  ERR_clear_error();
  return found;
}

// Without a FIPS provider the switch must fail cleanly and leave the library usable. The failed
// load matters most as the process's first OpenSSL call (ctest runs each test in its own
// process): a plain provider load would then have switched off the default provider.
TEST(FipsTest, UnavailableProviderChangesNothing) {
  if (fips_provider_installed()) GTEST_SKIP() << "this machine has a FIPS provider";
  const bool before = fips_enabled();
  EXPECT_FALSE(enable_fips());
  EXPECT_EQ(fips_enabled(), before);
  EXPECT_EQ(sha384_hex(text("abc")).substr(0, 8), "cb00753f");
  const Bytes in = hex(kNistPlaintext);
  Bytes out(in.size());
  aes_ctr(hex(kCtrVectors[0].key), hex(kNistCounter), in, out.data());
  EXPECT_EQ(to_hex(out), kCtrVectors[0].ciphertext);
}

// The primitives cache their algorithms; a switch of the default query to "fips=yes", by anyone,
// must stop them using what was fetched before it. With no FIPS provider loaded nothing
// satisfies the query, so every primitive must then fail instead of quietly using the default
// provider's algorithms; switched back, they work again.
TEST(FipsTest, CachedAlgorithmsFollowTheFipsSwitch) {
  if (fips_provider_installed()) GTEST_SKIP() << "this machine has a FIPS provider";
  const Bytes key(32, 1), iv(16, 2), in(8, 3);
  Bytes out(in.size());
  std::array<std::uint8_t, kSha384Size> digest{};
  sha384(in, digest.data());
  hmac_sha384(key, in, digest.data());
  aes_ctr(key, iv, in, out.data());

  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  EXPECT_THROW(sha384(in, digest.data()), CryptoError);
  EXPECT_THROW(hmac_sha384(key, in, digest.data()), CryptoError);
  EXPECT_THROW(aes_ctr(key, iv, in, out.data()), CryptoError);

  disable_fips();
  EXPECT_EQ(sha384_hex(text("abc")).substr(0, 8), "cb00753f");
  EXPECT_NO_THROW(hmac_sha384(key, in, digest.data()));
  EXPECT_NO_THROW(aes_ctr(key, iv, in, out.data()));
}

}  // namespace
}  // namespace zelto::core
