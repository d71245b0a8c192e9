// The schemas of the binary records, the schema-driven parser and builder, and the container
// section fast path (encrypt-then-MAC straight into the output buffer). Every length read from
// input is compared with the bytes that remain before it is used for anything.
#include "core/record.hpp"

#include <stdexcept>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace zelto::core::record {

// All schemas live in this one translation unit, each defined after the ones it nests, so their
// dynamic initialisation runs in dependency order. Nested schemas are referenced by address,
// which is a constant and never reads an uninitialised vector.
const Schema kContainerSection{
    "ContainerSection",
    {
        {"iv_length", Kind::U64},
        {"iv", Kind::Var},
        {"encrypted_length", Kind::U64},
        {"encrypted", Kind::Var},
        {"digest_length", Kind::U64},
        {"digest", Kind::Var},
    },
};

const Schema kContainerPreamble{
    "ContainerPreamble",
    {
        {"version", Kind::U64},
        {"oid", Kind::Fixed, 16},
        {"cipher_index", Kind::U64},
        {"mac_index", Kind::U64},
        {"header_length", Kind::U64},
        {"content_length", Kind::U64},
    },
};

const Schema kContainer{
    "Container",
    {
        {"preamble", Kind::Nested, 0, &kContainerPreamble},
        {"header", Kind::Nested, 0, &kContainerSection},
        {"content", Kind::Nested, 0, &kContainerSection},
    },
};

const Schema kContainerKeys{
    "ContainerKeys",
    {
        {"version", Kind::U64},
        {"cipher_index", Kind::U64},
        {"cipher_key_length", Kind::U64},
        {"cipher_key", Kind::Var},
        {"mac_index", Kind::U64},
        {"mac_key_length", Kind::U64},
        {"mac_key", Kind::Var},
    },
};

const Schema kWalletSection{
    "WalletSection",
    {
        {"salt_length", Kind::U64},
        {"salt", Kind::Var},
        {"iv_length", Kind::U64},
        {"iv", Kind::Var},
        {"encrypted_length", Kind::U64},
        {"encrypted", Kind::Var},
    },
};

const Schema kWallet{
    "Wallet",
    {
        {"version", Kind::U64},
        {"key_ring_length", Kind::U64},
        {"rescue_length", Kind::U64},
        {"key_ring", Kind::Nested, 0, &kWalletSection},
        {"rescue", Kind::Nested, 0, &kWalletSection},
    },
};

const Schema kEnvelope{
    "Envelope",
    {
        {"version", Kind::U64},
        {"oid", Kind::Fixed, 16},
        {"recipient_derivation_key_index", Kind::U64},
        {"sender_signing_key_index", Kind::U64},
        {"cipher_algorithm_index", Kind::U64},
        {"derivation_public_key_length", Kind::U64},
        {"derivation_public_key", Kind::Var},
        {"iv_length", Kind::U64},
        {"iv", Kind::Var},
        {"encrypted_key_blob_length", Kind::U64},
        {"encrypted_key_blob", Kind::Var},
        {"signature_length", Kind::U64},
        {"signature", Kind::Var},
        {"sender_public_key_length", Kind::U64},
        {"sender_public_key", Kind::Var},
        {"sender_user_id_length", Kind::U64},
        {"sender_user_id", Kind::Var},
    },
};

namespace {

std::string error_message(bool parsing, const std::vector<std::string>& path,
                          const std::string& detail) {
  std::string message = parsing ? "Error in path (parsing)" : "Error in path (building)";
  for (const std::string& name : path) {
    message += " -> ";
    message += name;
  }
  message += '\n';
  message += detail;
  return message;
}

std::string short_input_detail(std::uint64_t expected, std::size_t found) {
  return "stream read less than specified amount, expected " + std::to_string(expected) +
         ", found " + std::to_string(found);
}

// Field names from the outer record inwards; kept as pointers into the static schemas and
// turned into strings only when an error is reported.
using Path = std::vector<const char*>;

std::vector<std::string> path_with(const Path& path, const char* last) {
  std::vector<std::string> names(path.begin(), path.end());
  names.emplace_back(last);
  return names;
}

[[noreturn]] void throw_short(const Path& path, const char* field, std::uint64_t expected,
                              std::size_t found) {
  throw RecordError(RecordError::Reason::ShortInput, true, path_with(path, field),
                    short_input_detail(expected, found));
}

[[noreturn]] void throw_wrong_length(const Path& path, const char* field, std::uint64_t expected,
                                     std::size_t found) {
  throw RecordError(RecordError::Reason::WrongLength, false, path_with(path, field),
                    "bytes object of wrong length, expected " + std::to_string(expected) +
                        ", found " + std::to_string(found));
}

// The checks below run before Reader is called, so that the error carries the field's path.
std::uint64_t read_u64(Reader& reader, const Path& path, const char* field) {
  if (reader.remaining() < 8) throw_short(path, field, 8, reader.remaining());
  return reader.u64();
}

ByteView read_bytes(Reader& reader, std::uint64_t n, const Path& path, const char* field) {
  if (n > reader.remaining()) throw_short(path, field, n, reader.remaining());
  return reader.bytes(n);
}

void parse_fields(const Schema& schema, Reader& reader, Path& path, std::vector<Value>& out) {
  out.reserve(schema.fields.size());
  for (const Field& field : schema.fields) {
    Value value;
    value.field = &field;
    switch (field.kind) {
      case Kind::U64:
        value.number = read_u64(reader, path, field.name);
        break;
      case Kind::Fixed:
        value.bytes = read_bytes(reader, field.width, path, field.name);
        break;
      case Kind::Var:
        value.bytes = read_bytes(reader, out.back().number, path, field.name);
        break;
      case Kind::Nested:
        path.push_back(field.name);
        parse_fields(*field.nested, reader, path, value.children);
        path.pop_back();
        break;
    }
    out.push_back(std::move(value));
  }
}

// Validates `fields` against `schema` as build requires and returns the record's size.
std::size_t checked_size(const Schema& schema, const std::vector<BuildValue>& fields, Path& path) {
  if (fields.size() > schema.fields.size()) {
    throw std::invalid_argument(std::string("too many values for record ") + schema.name);
  }
  std::size_t size = 0;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const Field& field = schema.fields[i];
    if (i >= fields.size()) {
      throw RecordError(RecordError::Reason::Missing, false, path_with(path, field.name),
                        std::string("missing value for field ") + field.name);
    }
    const BuildValue& value = fields[i];
    switch (field.kind) {
      case Kind::U64:
        size += 8;
        break;
      case Kind::Fixed:
        if (value.bytes.size() != field.width) {
          throw_wrong_length(path, field.name, field.width, value.bytes.size());
        }
        size += field.width;
        break;
      case Kind::Var:
        if (value.bytes.size() != fields[i - 1].number) {
          throw_wrong_length(path, field.name, fields[i - 1].number, value.bytes.size());
        }
        size += value.bytes.size();
        break;
      case Kind::Nested:
        path.push_back(field.name);
        size += checked_size(*field.nested, value.children, path);
        path.pop_back();
        break;
    }
  }
  return size;
}

// Writes fields that checked_size has accepted.
void write_fields(const Schema& schema, const std::vector<BuildValue>& fields, Writer& writer) {
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const BuildValue& value = fields[i];
    switch (schema.fields[i].kind) {
      case Kind::U64:
        writer.u64(value.number);
        break;
      case Kind::Fixed:
      case Kind::Var:
        writer.bytes(value.bytes);
        break;
      case Kind::Nested:
        write_fields(*schema.fields[i].nested, value.children, writer);
        break;
    }
  }
}

}  // namespace

RecordError::RecordError(Reason reason, bool parsing, std::vector<std::string> path,
                         const std::string& detail)
    : std::runtime_error(error_message(parsing, path, detail)),
      reason_(reason),
      path_(std::move(path)) {}

std::uint64_t Reader::u64() {
  if (remaining() < 8) {
    throw RecordError(RecordError::Reason::ShortInput, true, {},
                      short_input_detail(8, remaining()));
  }
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return v;
}

ByteView Reader::bytes(std::uint64_t n) {
  if (n > remaining()) {
    throw RecordError(RecordError::Reason::ShortInput, true, {},
                      short_input_detail(n, remaining()));
  }
  ByteView out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

std::uint8_t* Writer::take(std::size_t n) {
  if (n > remaining()) throw std::length_error("record writer: output larger than its buffer");
  std::uint8_t* at = out_.data() + pos_;
  pos_ += n;
  return at;
}

void Writer::u64(std::uint64_t v) {
  std::uint8_t* at = take(8);
  for (std::size_t i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Writer::bytes(ByteView b) {
  std::uint8_t* at = take(b.size());
  // memcpy with a null source is undefined even for zero bytes.
  if (!b.empty()) std::memcpy(at, b.data(), b.size());
}

std::uint8_t* Writer::reserve(std::size_t n) { return take(n); }

void Writer::finish() const {
  if (remaining() != 0) throw std::length_error("record writer: output smaller than its buffer");
}

Parsed parse(const Schema& schema, ByteView data) {
  Reader reader(data);
  Path path;
  Parsed parsed;
  parse_fields(schema, reader, path, parsed.fields);
  parsed.consumed = reader.position();
  return parsed;
}

std::size_t built_size(const Schema& schema, const std::vector<BuildValue>& fields) {
  Path path;
  return checked_size(schema, fields, path);
}

void build(const Schema& schema, const std::vector<BuildValue>& fields, MutableByteView out) {
  if (built_size(schema, fields) != out.size()) throw std::length_error("record buffer of the wrong size");
  Writer writer(out);
  write_fields(schema, fields, writer);
  writer.finish();
}

std::vector<std::uint8_t> build(const Schema& schema, const std::vector<BuildValue>& fields) {
  std::vector<std::uint8_t> out(built_size(schema, fields));
  build(schema, fields, out);
  return out;
}

namespace section {
namespace {

// Small enough that a chunk is still in L2 when the MAC reads back what AES just wrote.
constexpr std::size_t kChunkSize = std::size_t{64} * 1024;

}  // namespace

void seal(ByteView cipher_key, ByteView mac_key, ByteView iv, ByteView plaintext, MutableByteView out) {
  // Constructed first: they throw on bad keys or IV before a byte of `out` is written.
  AesCtr cipher(cipher_key, iv);
  HmacSha384 mac(mac_key);
  if (out.size() != 3 * 8 + iv.size() + plaintext.size() + kSha384Size) {
    throw std::length_error("section buffer of the wrong size");
  }

  Writer writer(out);
  writer.u64(iv.size());
  writer.bytes(iv);
  writer.u64(plaintext.size());
  std::uint8_t* encrypted = writer.reserve(plaintext.size());
  for (std::size_t done = 0; done < plaintext.size();) {
    const std::size_t n = std::min(kChunkSize, plaintext.size() - done);
    cipher.update(plaintext.subspan(done, n), encrypted + done);
    mac.update(ByteView(encrypted + done, n));
    done += n;
  }
  writer.u64(kSha384Size);
  mac.finish(writer.reserve(kSha384Size));
  writer.finish();
}

View read(ByteView data) {
  Reader reader(data);
  const Path path;
  View view;
  const std::uint64_t iv_length = read_u64(reader, path, "iv_length");
  view.iv = read_bytes(reader, iv_length, path, "iv");
  const std::uint64_t encrypted_length = read_u64(reader, path, "encrypted_length");
  view.encrypted = read_bytes(reader, encrypted_length, path, "encrypted");
  const std::uint64_t digest_length = read_u64(reader, path, "digest_length");
  view.digest = read_bytes(reader, digest_length, path, "digest");
  view.consumed = reader.position();
  return view;
}

bool verify(const View& view, ByteView mac_key) {
  return hmac_sha384_verify(mac_key, view.encrypted, view.digest);
}

}  // namespace section

}  // namespace zelto::core::record
