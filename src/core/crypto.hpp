// Symmetric primitives of the library on OpenSSL 3 EVP: AES-CTR, HMAC-SHA384, SHA-384,
// PBKDF2-HMAC-SHA384, KDF2, the CSPRNG and constant-time comparison. No Python here: the
// extension modules wrap these functions and release the GIL around the long ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto::core {

using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kSha384Size = 48;
inline constexpr std::size_t kSha384BlockSize = 128;

// A caller handed a value the primitive cannot use (key or IV of the wrong size, ...).
// The message names the problem and never contains key material.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// OpenSSL refused an operation it should have done (allocation, provider failure).
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills `out` from the OpenSSL CSPRNG; throws CryptoError when the generator fails. Outside FIPS
// mode, draws of up to 256 bytes come from a per-thread pool of the generator's output, each byte
// handed out once and wiped, discarded in a forked child.
void random_bytes(MutableByteView out);

// AES-CTR as NIST SP 800-38A defines it: the whole 16-byte IV is the first counter block,
// incremented as one 128-bit big-endian integer that wraps. The key length picks AES-128/192/256.
// `out` must hold in.size() bytes and may alias `in` exactly. Throws ArgumentError for a key
// that is not 16, 24 or 32 bytes or an IV that is not 16 bytes, before writing anything.
void aes_ctr(ByteView key, ByteView iv, ByteView in, std::uint8_t* out);

// Checks the key and IV sizes that aes_ctr accepts; throws ArgumentError with the same texts.
void check_aes_ctr_arguments(ByteView key, ByteView iv);

// Incremental AES-CTR, for callers that interleave the cipher with a MAC chunk by chunk.
class AesCtr {
 public:
  AesCtr(ByteView key, ByteView iv);
  ~AesCtr();
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;
  void update(ByteView in, std::uint8_t* out);

 private:
  void* ctx_;
};

// HMAC-SHA384 of `data` under `key` (any length) into out[48].
void hmac_sha384(ByteView key, ByteView data, std::uint8_t* out);

// Incremental HMAC-SHA384.
class HmacSha384 {
 public:
  explicit HmacSha384(ByteView key);
  ~HmacSha384();
  HmacSha384(const HmacSha384&) = delete;
  HmacSha384& operator=(const HmacSha384&) = delete;
  void update(ByteView data);
  void finish(std::uint8_t* out);  // writes 48 bytes; the object is spent afterwards

 private:
  void* ctx_;
};

// True when HMAC-SHA384(key, data) equals `expected`; compares in constant time and answers
// false for an expected digest of any other length.
bool hmac_sha384_verify(ByteView key, ByteView data, ByteView expected);

// SHA-384 of `data` into out[48], and as 96 lowercase hexadecimal characters.
void sha384(ByteView data, std::uint8_t* out);
std::string sha384_hex(ByteView data);

// Lowercase hexadecimal text of `data`.
std::string to_hex(ByteView data);

// PBKDF2 (RFC 8018) with HMAC-SHA384. `out` may have any non-zero length.
void pbkdf2_hmac_sha384(ByteView secret, ByteView salt, std::uint32_t iterations, MutableByteView out);

// KDF2 of ANSI X9.63 / ISO 18033-2 with SHA-384: out = SHA384(secret || be32(1)) ||
// SHA384(secret || be32(2)) ..., cut to out.size(); no shared info.
void kdf2_sha384(ByteView secret, MutableByteView out);

// Constant-time equality; false for different lengths (the length itself is not secret).
bool ct_equal(ByteView a, ByteView b);

// Overwrites memory that held key material.
void secure_wipe(void* data, std::size_t size);

// A byte buffer for key material: wiped when released.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size) : data_(size) {}
  ~SecretBytes() { secure_wipe(data_.data(), data_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  MutableByteView span() { return data_; }
  ByteView view() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

// FIPS 140-2 mode of the native OpenSSL: loads the "fips" provider and makes "fips=yes" the
// default property query. Answers false, changing nothing, when the provider is not available.
bool enable_fips();
bool fips_enabled();
// Takes "fips=yes" back out of the default property query (a half-done switch is undone).
void disable_fips();

}  // namespace zelto::core
