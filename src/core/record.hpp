// The binary records of the library: plain sequences of unsigned 64-bit little-endian integers,
// fixed 16-byte ids and byte strings that follow their own length, nested records written in
// place. One schema type describes them all; parse and build walk a schema. Parsers never trust
// an announced length: it is compared with what remains before anything is read or reserved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto.hpp"

namespace zelto::core::record {

enum class Kind {
  U64,     // unsigned 64-bit little-endian integer
  Fixed,   // byte string of a fixed width, no length field (the 16-byte oid)
  Var,     // byte string whose length is the value of the field just before it
  Nested,  // another record written in place
};

struct Schema;

struct Field {
  const char* name;
  Kind kind;
  std::size_t width = 0;            // Fixed only
  const Schema* nested = nullptr;   // Nested only
};

struct Schema {
  const char* name;
  std::vector<Field> fields;
};

// The schemas of the library's records.
extern const Schema kContainerSection;  // iv, encrypted, digest
extern const Schema kContainerPreamble;
extern const Schema kContainer;         // preamble, header, content
extern const Schema kContainerKeys;
extern const Schema kWalletSection;     // salt, iv, encrypted
extern const Schema kWallet;            // version, lengths, key_ring, rescue
extern const Schema kEnvelope;          // the 17 fields of the integrated-encryption envelope

// A parsed field; byte strings point into the parsed input.
struct Value {
  const Field* field = nullptr;
  std::uint64_t number = 0;     // U64
  ByteView bytes;               // Fixed, Var
  std::vector<Value> children;  // Nested
};

struct Parsed {
  std::vector<Value> fields;
  std::size_t consumed = 0;  // bytes the record took; what follows is ignored
};

// Failure of parse or build. `path` names the field from the outer record inwards; the message
// reads "Error in path (parsing) -> header -> iv" or "(building)", a line break, and the detail.
class RecordError : public std::runtime_error {
 public:
  enum class Reason {
    ShortInput,   // input ends before a field is complete
    WrongLength,  // building: a byte string differs from its length field / fixed width
    OutOfRange,   // building: an integer outside 0..2^64-1 (reported by the binding)
    NotBytes,     // building: a byte field given something that is not bytes (binding)
    Missing,      // building: the value lacks a field (binding)
  };
  RecordError(Reason reason, bool parsing, std::vector<std::string> path, const std::string& detail);
  Reason reason() const { return reason_; }
  const std::vector<std::string>& path() const { return path_; }

 private:
  Reason reason_;
  std::vector<std::string> path_;
};

Parsed parse(const Schema& schema, ByteView data);

// The value tree that build consumes, filled by the caller in schema order.
struct BuildValue {
  std::uint64_t number = 0;
  ByteView bytes;
  std::vector<BuildValue> children;
};

// Size of the record `value` describes, after checking it as build does.
std::size_t built_size(const Schema& schema, const std::vector<BuildValue>& fields);

// Checks every field (Var length equals the preceding integer, Fixed width) and writes the
// record into `out`, which must be exactly built_size() bytes (std::length_error otherwise).
// Throws RecordError before writing.
void build(const Schema& schema, const std::vector<BuildValue>& fields, MutableByteView out);
std::vector<std::uint8_t> build(const Schema& schema, const std::vector<BuildValue>& fields);

// Bounded little-endian reader and writer that the records use.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Throw RecordError(ShortInput) with an empty path when fewer bytes remain.
  std::uint64_t u64();
  ByteView bytes(std::uint64_t n);

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// The writer is bounded by its buffer: writing past the end throws std::length_error (a size
// computed apart from the writer that disagrees with it) and writes nothing.
class Writer {
 public:
  explicit Writer(MutableByteView out) : out_(out) {}
  void u64(std::uint64_t v);
  void bytes(ByteView b);
  // The next n bytes, for a caller that fills them in place (a cipher writing its output).
  std::uint8_t* reserve(std::size_t n);
  std::size_t written() const { return pos_; }
  std::size_t remaining() const { return out_.size() - pos_; }
  // Throws std::length_error unless the buffer is exactly full.
  void finish() const;

 private:
  std::uint8_t* take(std::size_t n);
  MutableByteView out_;
  std::size_t pos_ = 0;
};

// Container sections on the hot path, without a value tree.
namespace section {
inline constexpr std::size_t kOverhead = 3 * 8 + kAesBlockSize + kSha384Size;  // 88

// The size of the section record that seal() writes for a plaintext of this size.
inline constexpr std::size_t sealed_size(std::size_t plaintext_size) { return kOverhead + plaintext_size; }

// Encrypt-then-MAC one payload into a container section record at `out`, which must be exactly
// sealed_size(plaintext.size()) bytes: AES-CTR under cipher_key with `iv`, then HMAC-SHA384
// under mac_key over the ciphertext alone. `iv` must be 16 bytes.
void seal(ByteView cipher_key, ByteView mac_key, ByteView iv, ByteView plaintext, MutableByteView out);

struct View {
  ByteView iv, encrypted, digest;
  std::size_t consumed = 0;
};
// Reads a section record (throws RecordError like parse(kContainerSection, ...)).
View read(ByteView data);

// True when the section's digest verifies under mac_key.
bool verify(const View& view, ByteView mac_key);
}  // namespace section

}  // namespace zelto::core::record
