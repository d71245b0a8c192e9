// Symmetric primitives over OpenSSL 3 EVP. Every OpenSSL handle lives in a unique_ptr so that
// error paths free it. Algorithms are fetched once and cached; a switch of FIPS mode (which
// changes the default property query) makes the next operation fetch them anew.
#include "core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <cstring>
#include <pthread.h>
#include <string>

namespace zelto::core {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// EVP update calls take an int length; larger inputs are fed in chunks of this size.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

// Throws CryptoError naming the operation and OpenSSL's reason, and empties the error queue so
// that a later, unrelated failure does not report this one.
[[noreturn]] void fail(const char* what) {
  std::string message = what;
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    message += ": ";
    message += reason.data();
  }
  ERR_clear_error();
  throw CryptoError(message);
}

// The algorithms the primitives use, fetched under one default property query. A set is never
// freed once published (a thread may still be using it); a FIPS switch, the only thing that
// replaces it, happens a few times per process at most.
struct Algorithms {
  int fips = 0;                 // the FIPS flag of the default query they were fetched under
  EVP_CIPHER* aes_ctr[3] = {};  // 128, 192, 256
  EVP_MAC* hmac = nullptr;
  EVP_MAC_CTX* hmac_sha384 = nullptr;  // unkeyed, digest set: each operation duplicates it
  EVP_MD* sha384 = nullptr;
};

std::atomic<const Algorithms*> g_algorithms{nullptr};
std::mutex g_fetch_mutex;

// The cached set, fetched anew when FIPS mode was switched since (by us or by anyone else in the
// process): after the switch, an algorithm of another provider must not be used any more.
const Algorithms& algorithms() {
  const int fips = EVP_default_properties_is_fips_enabled(nullptr);
  const Algorithms* current = g_algorithms.load(std::memory_order_acquire);
  if (current != nullptr && current->fips == fips) return *current;
  std::lock_guard<std::mutex> lock(g_fetch_mutex);
  current = g_algorithms.load(std::memory_order_acquire);
  if (current != nullptr && current->fips == fips) return *current;
  auto fresh = std::make_unique<Algorithms>();
  fresh->fips = fips;
  // A missing algorithm stays null and fails where it is used, with that operation's message.
  fresh->aes_ctr[0] = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  fresh->aes_ctr[1] = EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr);
  fresh->aes_ctr[2] = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  fresh->hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  fresh->sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  if (fresh->hmac != nullptr && fresh->sha384 != nullptr) {
    EVP_MAC_CTX* proto = EVP_MAC_CTX_new(fresh->hmac);
    char digest[] = "SHA384";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (proto != nullptr && EVP_MAC_CTX_set_params(proto, params) != 1) {
      EVP_MAC_CTX_free(proto);
      proto = nullptr;
    }
    fresh->hmac_sha384 = proto;
  }
  ERR_clear_error();
  const Algorithms* published = fresh.release();
  g_algorithms.store(published, std::memory_order_release);
  return *published;
}

const EVP_CIPHER* aes_ctr_cipher(std::size_t key_size) {
  const Algorithms& a = algorithms();
  switch (key_size) {
    case 16:
      return a.aes_ctr[0];
    case 24:
      return a.aes_ctr[1];
    default:
      return a.aes_ctr[2];
  }
}

CipherCtxPtr new_aes_ctr(ByteView key, ByteView iv) {
  check_aes_ctr_arguments(key, iv);
  const EVP_CIPHER* cipher = aes_ctr_cipher(key.size());
  if (cipher == nullptr) fail("AES-CTR is not available");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("AES-CTR context allocation failed");
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr) != 1) {
    fail("AES-CTR initialisation failed");
  }
  return ctx;
}

void aes_ctr_update(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kMaxUpdate);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out, &written, in.data(), static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      fail("AES-CTR failed");
    }
    in = in.subspan(n);
    out += n;
  }
}

// HMAC-SHA384. In FIPS mode it is the provider's own HMAC. Otherwise it is RFC 2104 written over
// two SHA-384 digest contexts: the same bytes, without the several microseconds that OpenSSL
// 3.0's EVP_MAC spends setting up each keyed context.
struct Hmac {
  MacCtxPtr mac;
  MdCtxPtr inner, outer;
};

std::unique_ptr<Hmac> new_hmac_sha384(ByteView key) {
  const Algorithms& a = algorithms();
  auto h = std::make_unique<Hmac>();
  if (a.fips != 0) {
    if (a.hmac_sha384 == nullptr) fail("HMAC is not available");
    h->mac.reset(EVP_MAC_CTX_dup(a.hmac_sha384));
    if (!h->mac) fail("HMAC context allocation failed");
    // A null key means "keep the previous key" to EVP_MAC_init, so an empty key must still be
    // passed as a real pointer for the context to be keyed at all.
    static const std::uint8_t kEmptyKey = 0;
    const std::uint8_t* key_data = key.empty() ? &kEmptyKey : key.data();
    if (EVP_MAC_init(h->mac.get(), key_data, key.size(), nullptr) != 1) fail("HMAC-SHA384 initialisation failed");
    return h;
  }
  if (a.sha384 == nullptr) fail("SHA-384 is not available");
  std::array<std::uint8_t, kSha384BlockSize> pad{};
  if (key.size() > kSha384BlockSize) {
    unsigned int written = 0;
    if (EVP_Digest(key.data(), key.size(), pad.data(), &written, a.sha384, nullptr) != 1) {
      fail("HMAC-SHA384 initialisation failed");
    }
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  h->inner.reset(EVP_MD_CTX_new());
  h->outer.reset(EVP_MD_CTX_new());
  if (!h->inner || !h->outer) fail("HMAC context allocation failed");
  bool ok = true;
  for (auto& b : pad) b ^= 0x36;
  ok = ok && EVP_DigestInit_ex2(h->inner.get(), a.sha384, nullptr) == 1 &&
       EVP_DigestUpdate(h->inner.get(), pad.data(), pad.size()) == 1;
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(h->outer.get(), a.sha384, nullptr) == 1 &&
       EVP_DigestUpdate(h->outer.get(), pad.data(), pad.size()) == 1;
  OPENSSL_cleanse(pad.data(), pad.size());
  if (!ok) fail("HMAC-SHA384 initialisation failed");
  return h;
}

void hmac_update(Hmac& h, ByteView data) {
  if (h.mac) {
    if (EVP_MAC_update(h.mac.get(), data.data(), data.size()) != 1) fail("HMAC-SHA384 failed");
    return;
  }
  if (EVP_DigestUpdate(h.inner.get(), data.data(), data.size()) != 1) fail("HMAC-SHA384 failed");
}

void hmac_final(Hmac& h, std::uint8_t* out) {
  if (h.mac) {
    std::size_t written = 0;
    if (EVP_MAC_final(h.mac.get(), out, &written, kSha384Size) != 1 || written != kSha384Size) {
      fail("HMAC-SHA384 failed");
    }
    return;
  }
  std::array<std::uint8_t, kSha384Size> inner_digest;
  unsigned int written = 0, outer_written = 0;
  const bool ok = EVP_DigestFinal_ex(h.inner.get(), inner_digest.data(), &written) == 1 && written == kSha384Size &&
                  EVP_DigestUpdate(h.outer.get(), inner_digest.data(), inner_digest.size()) == 1 &&
                  EVP_DigestFinal_ex(h.outer.get(), out, &outer_written) == 1 && outer_written == kSha384Size;
  OPENSSL_cleanse(inner_digest.data(), inner_digest.size());
  if (!ok) fail("HMAC-SHA384 failed");
}

const EVP_MD* fetch_sha384() {
  const EVP_MD* md = algorithms().sha384;
  if (md == nullptr) fail("SHA-384 is not available");
  return md;
}

}  // namespace

namespace {

// Small draws (keys, IVs) are served from a pool of the generator's output: one generator call
// costs about a microsecond whatever its size up to a few KiB (locking, reseed and fork checks),
// which would otherwise dominate every key and IV. The pool is per thread (no lock), hands out
// each byte once and wipes it as it goes, is discarded in a forked child (which must never repeat
// its parent's bytes) and is not used at all in FIPS mode, where every draw goes to the
// generator itself.
constexpr std::size_t kPoolSize = 4096;
constexpr std::size_t kPooledDrawMax = 256;

std::atomic<unsigned> g_fork_generation{0};
void after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  std::array<std::uint8_t, kPoolSize> bytes{};
  std::size_t next = kPoolSize;  // bytes before `next` are spent (and wiped)
  unsigned generation = 0;
  ~RandomPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void generate(MutableByteView out) {
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kMaxUpdate);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("random generator failed");
    out = out.subspan(n);
  }
}

bool draw_from_pool(MutableByteView out) {
  static std::once_flag registered;
  static bool fork_handler = false;
  std::call_once(registered, [] { fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0; });
  if (!fork_handler || out.size() > kPooledDrawMax) return false;
  if (EVP_default_properties_is_fips_enabled(nullptr) != 0) return false;
  thread_local RandomPool pool;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation || kPoolSize - pool.next < out.size()) {
    OPENSSL_cleanse(pool.bytes.data(), pool.bytes.size());
    pool.next = kPoolSize;
    generate(MutableByteView(pool.bytes.data(), pool.bytes.size()));
    pool.next = 0;
    pool.generation = generation;
  }
  std::uint8_t* taken = pool.bytes.data() + pool.next;
  std::memcpy(out.data(), taken, out.size());
  OPENSSL_cleanse(taken, out.size());
  pool.next += out.size();
  return true;
}

}  // namespace

void random_bytes(MutableByteView out) {
  if (out.empty() || draw_from_pool(out)) return;
  generate(out);
}

void check_aes_ctr_arguments(ByteView key, ByteView iv) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    throw ArgumentError("Invalid key size (" + std::to_string(8 * key.size()) + ") for AES.");
  }
  if (iv.size() != kAesBlockSize) {
    throw ArgumentError("Invalid IV size (" + std::to_string(iv.size()) +
                        ") for CTR mode; expected 16 bytes.");
  }
}

void aes_ctr(ByteView key, ByteView iv, ByteView in, std::uint8_t* out) {
  CipherCtxPtr ctx = new_aes_ctr(key, iv);
  aes_ctr_update(ctx.get(), in, out);
}

AesCtr::AesCtr(ByteView key, ByteView iv) : ctx_(new_aes_ctr(key, iv).release()) {}

AesCtr::~AesCtr() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void AesCtr::update(ByteView in, std::uint8_t* out) {
  aes_ctr_update(static_cast<EVP_CIPHER_CTX*>(ctx_), in, out);
}

void hmac_sha384(ByteView key, ByteView data, std::uint8_t* out) {
  std::unique_ptr<Hmac> h = new_hmac_sha384(key);
  hmac_update(*h, data);
  hmac_final(*h, out);
}

HmacSha384::HmacSha384(ByteView key) : ctx_(new_hmac_sha384(key).release()) {}

HmacSha384::~HmacSha384() { delete static_cast<Hmac*>(ctx_); }

void HmacSha384::update(ByteView data) {
  if (ctx_ == nullptr) throw CryptoError("HMAC-SHA384 used after finish");
  hmac_update(*static_cast<Hmac*>(ctx_), data);
}

void HmacSha384::finish(std::uint8_t* out) {
  if (ctx_ == nullptr) throw CryptoError("HMAC-SHA384 used after finish");
  // Freed now rather than in the destructor: the keyed state is no longer needed.
  std::unique_ptr<Hmac> h(static_cast<Hmac*>(ctx_));
  ctx_ = nullptr;
  hmac_final(*h, out);
}

bool hmac_sha384_verify(ByteView key, ByteView data, ByteView expected) {
  std::array<std::uint8_t, kSha384Size> actual;
  hmac_sha384(key, data, actual.data());
  const bool equal = ct_equal(actual, expected);
  secure_wipe(actual.data(), actual.size());
  return equal;
}

void sha384(ByteView data, std::uint8_t* out) {
  const EVP_MD* md = fetch_sha384();
  unsigned int written = 0;
  if (EVP_Digest(data.data(), data.size(), out, &written, md, nullptr) != 1 ||
      written != kSha384Size) {
    fail("SHA-384 failed");
  }
}

std::string sha384_hex(ByteView data) {
  std::array<std::uint8_t, kSha384Size> digest;
  sha384(data, digest.data());
  return to_hex(digest);
}

std::string to_hex(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * data.size(), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return text;
}

void pbkdf2_hmac_sha384(ByteView secret, ByteView salt, std::uint32_t iterations,
                        MutableByteView out) {
  if (iterations == 0 || iterations > INT_MAX) {
    throw ArgumentError("Invalid iteration count (" + std::to_string(iterations) +
                        ") for PBKDF2.");
  }
  if (out.empty() || out.size() > INT_MAX) {
    throw ArgumentError("Invalid output size (" + std::to_string(out.size()) + ") for PBKDF2.");
  }
  if (secret.size() > INT_MAX || salt.size() > INT_MAX) {
    throw ArgumentError("Input too long for PBKDF2.");
  }
  const EVP_MD* md = fetch_sha384();
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()),
                        static_cast<int>(secret.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), md, static_cast<int>(out.size()),
                        out.data()) != 1) {
    fail("PBKDF2-HMAC-SHA384 failed");
  }
}

void kdf2_sha384(ByteView secret, MutableByteView out) {
  // The counter is 32 bits wide; it must not wrap back onto an earlier block.
  if (out.size() / kSha384Size >= UINT32_MAX) {
    throw ArgumentError("Invalid output size (" + std::to_string(out.size()) + ") for KDF2.");
  }
  const EVP_MD* md = fetch_sha384();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) fail("SHA-384 context allocation failed");
  std::array<std::uint8_t, kSha384Size> block;
  // Hashing secret and counter as two updates keeps the secret out of any concatenation buffer.
  for (std::uint32_t counter = 1; !out.empty(); ++counter) {
    const std::uint8_t be_counter[4] = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    unsigned int written = 0;
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), be_counter, sizeof be_counter) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), block.data(), &written) != 1 || written != kSha384Size) {
      secure_wipe(block.data(), block.size());
      fail("KDF2-SHA384 failed");
    }
    const std::size_t n = std::min(out.size(), kSha384Size);
    std::copy_n(block.begin(), n, out.begin());
    out = out.subspan(n);
  }
  secure_wipe(block.data(), block.size());
}

bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool enable_fips() {
  // Loading a provider explicitly turns off the automatic loading of "default", even when the
  // load fails, which would leave the process without any algorithms. Keep the fallback: once
  // "fips=yes" is the default query, only the FIPS provider's algorithms are chosen anyway.
  OSSL_PROVIDER* fips = OSSL_PROVIDER_try_load(nullptr, "fips", 1);
  if (fips == nullptr) {
    // The failed load leaves its reasons on the error queue; they are not ours to report.
    ERR_clear_error();
    return false;
  }
  // The FIPS provider carries no encoders or decoders; "base" supplies them for key loading.
  if (OSSL_PROVIDER_try_load(nullptr, "base", 1) == nullptr) ERR_clear_error();
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    ERR_clear_error();
    OSSL_PROVIDER_unload(fips);
    return false;
  }
  return true;
}

bool fips_enabled() { return EVP_default_properties_is_fips_enabled(nullptr) == 1; }

void disable_fips() {
  if (EVP_default_properties_enable_fips(nullptr, 0) != 1) ERR_clear_error();
}

}  // namespace zelto::core
