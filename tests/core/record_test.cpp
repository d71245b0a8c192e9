// Tests of the record codec: the worked examples byte for byte, round trips of every schema,
// hostile lengths and truncations, build-time checks with their paths, and the container
// section fast path against a seal written out by hand.
#include "core/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zelto::core::record {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<BuildValue>;

// Spells out an integer as the record stores it, lowest byte first, without going through Writer,
// so the byte checks do not lean on the code under test. For example le64(128) is 0x80 followed by
// seven zero bytes.
Bytes le64(std::uint64_t v) {
  Bytes out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Copies the half-open range from..to. Nothing is bounds-checked, so callers need from <= to <=
// b.size(); the tests assert the record size before they cut it up.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Filler that steps by 7 modulo 256. As 7 is odd, no value repeats within 256 bytes, so data
// copied from the wrong offset does not compare equal. The seed keeps the buffers of a Sample
// apart.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return out;
}

// A BuildValue has one slot each for a number, a byte string and children. These three helpers
// fill the slot that the field's kind calls for and leave the others empty.
BuildValue num(std::uint64_t v) { return {v, {}, {}}; }
// The value refers to b's storage, so pass a named buffer that lives until the build is done, not
// a temporary.
BuildValue raw(const Bytes& b) { return {0, b, {}}; }
BuildValue nested(Values children) { return {0, {}, std::move(children)}; }

// Turns parse output back into build input, recursing through nested fields. Length fields are
// carried over as parsed rather than recomputed, so a rebuild also tests that they agree with
// their byte strings. The results still point into the parsed record, which has to stay alive.
Values to_build(const std::vector<Value>& parsed) {
  Values out;
  for (const Value& v : parsed) out.push_back({v.number, v.bytes, to_build(v.children)});
  return out;
}

// The byte strings a sample record points at; they must outlive the values built over them.
struct Sample {
  // Header and content differ in size, 40 and 5 bytes, so swapping the two sections would change
  // lengths and offsets and not just the contents.
  Bytes iv = pattern(16, 0x10), header = pattern(40, 0x20), content = pattern(5, 0x30);
  // The digests are filler of SHA-384 size, not real MACs of the sections, so records built from a
  // Sample exercise layout only. SectionTest covers the cryptography.
  Bytes digest1 = pattern(48, 0x40), digest2 = pattern(48, 0x50), oid = pattern(16, 0x60);
  Bytes key32 = pattern(32, 0x70), key128 = pattern(128, 0x80), salt = pattern(32, 0x90);
  Bytes pub = pattern(97, 0xa0), blob = pattern(64, 0xb0), sig = pattern(103, 0xc0);
  Bytes user = {'u', 's', 'e', 'r', '-', '1'};

  // Each length is taken from the buffer that follows it, which keeps the values consistent. A
  // section is 88 bytes plus the encrypted data: 8 + 16 for the iv, 8 for the encrypted length, 8
  // + 48 for the digest.
  Values section(const Bytes& encrypted, const Bytes& digest) const {
    return {num(iv.size()), raw(iv), num(encrypted.size()), raw(encrypted),
            num(digest.size()), raw(digest)};
  }
  // The last two values are the full sizes of the sections that follow, not of their encrypted
  // data alone: 88 + 40 = 128 for the header and 88 + 5 = 93 for the content.
  Values preamble() const {
    return {num(1), raw(oid), num(2), num(3), num(88 + header.size()), num(88 + content.size())};
  }
  Values container() const {
    return {nested(preamble()), nested(section(header, digest1)),
            nested(section(content, digest2))};
  }
  // The two keys have different sizes, so the record comes to 8 + 8 + 8 + 32 + 8 + 8 + 128 = 200
  // bytes, and the second key's offset depends on the first key's length.
  Values keys() const {
    return {num(1), num(2), num(key32.size()), raw(key32), num(3), num(key128.size()),
            raw(key128)};
  }
  Values wallet_section(const Bytes& encrypted) const {
    return {num(salt.size()), raw(salt), num(iv.size()), raw(iv), num(encrypted.size()),
            raw(encrypted)};
  }
  Values wallet() const {
    return {num(1), num(80 + 24 + header.size()), num(80 + 24 + content.size()),
            nested(wallet_section(header)), nested(wallet_section(content))};
  }
  // Five leading fields take 48 bytes, then come six byte strings, each behind its 8-byte length.
  // With the sample sizes that makes 479 bytes.
  Values envelope() const {
    return {num(1),           raw(oid),          num(4),         num(5),
            num(6),           num(pub.size()),   raw(pub),       num(iv.size()),
            raw(iv),          num(blob.size()),  raw(blob),      num(sig.size()),
            raw(sig),         num(pub.size()),   raw(pub),       num(user.size()),
            raw(user)};
  }
};

// Joins the field names with commas, so that one string comparison covers names, order and number
// of fields together.
std::string names(const Schema& schema) {
  std::string out;
  for (const Field& f : schema.fields) {
    if (!out.empty()) out += ',';
    out += f.name;
  }
  return out;
}

// The binding and stored data depend on these names and this order.
TEST(SchemaTest, FieldsInOrderAndWellFormed) {
  const std::pair<const Schema*, const char*> expected[] = {
      {&kContainerSection, "iv_length,iv,encrypted_length,encrypted,digest_length,digest"},
      {&kContainerPreamble, "version,oid,cipher_index,mac_index,header_length,content_length"},
      {&kContainer, "preamble,header,content"},
      {&kContainerKeys,
       "version,cipher_index,cipher_key_length,cipher_key,mac_index,mac_key_length,mac_key"},
      {&kWalletSection, "salt_length,salt,iv_length,iv,encrypted_length,encrypted"},
      {&kWallet, "version,key_ring_length,rescue_length,key_ring,rescue"},
      {&kEnvelope,
       "version,oid,recipient_derivation_key_index,sender_signing_key_index,"
       "cipher_algorithm_index,derivation_public_key_length,derivation_public_key,iv_length,iv,"
       "encrypted_key_blob_length,encrypted_key_blob,signature_length,signature,"
       "sender_public_key_length,sender_public_key,sender_user_id_length,sender_user_id"},
  };
  for (const auto& [schema, field_names] : expected) {
    // Adds the schema's name to any failure in the loop body, since the checks below print only a
    // field name.
    SCOPED_TRACE(schema->name);
    EXPECT_EQ(names(*schema), field_names);
    for (std::size_t i = 0; i < schema->fields.size(); ++i) {
      const Field& f = schema->fields[i];
      // A Var field gets its size from the integer right before it, so it cannot come first. The
      // ASSERT leaves the test at i == 0, before i - 1 would wrap around and index out of bounds.
      if (f.kind == Kind::Var) {
        ASSERT_GT(i, 0u) << f.name;
        EXPECT_EQ(schema->fields[i - 1].kind, Kind::U64) << f.name;
      }
      // A Fixed field has no length in the record; its width comes from the schema. The oid, for
      // instance, directly follows the version at bytes 8 to 24.
      if (f.kind == Kind::Fixed) {
        EXPECT_EQ(f.width, 16u) << f.name;
      }
      // Checked in both directions: a Nested field needs a schema to descend into, and other kinds
      // must not carry one.
      EXPECT_EQ(f.kind == Kind::Nested, f.nested != nullptr) << f.name;
    }
  }
  // Compares addresses, not contents: both sections of a container share one schema object, and
  // only the outer field name tells them apart in an error path.
  EXPECT_EQ(kContainer.fields[0].nested, &kContainerPreamble);
  EXPECT_EQ(kContainer.fields[1].nested, &kContainerSection);
  EXPECT_EQ(kContainer.fields[2].nested, &kContainerSection);
  EXPECT_EQ(kWallet.fields[3].nested, &kWalletSection);
  EXPECT_EQ(kWallet.fields[4].nested, &kWalletSection);
}

// ---- Worked examples ----------------------------------------------------------------------

TEST(WorkedExampleTest, ContainerKeysWithGeneratedKeySizes) {
  const Sample s;
  const Bytes record = build(kContainerKeys, s.keys());
  ASSERT_EQ(record.size(), 200u);
  EXPECT_EQ(slice(record, 0, 8), le64(1));
  EXPECT_EQ(slice(record, 16, 24), le64(32));
  EXPECT_EQ(slice(record, 24, 56), s.key32);
  EXPECT_EQ(slice(record, 56, 64), le64(3));
  EXPECT_EQ(slice(record, 64, 72), le64(128));
  EXPECT_EQ(slice(record, 72, 200), s.key128);
}

TEST(WorkedExampleTest, Section) {
  const Sample s;
  const Bytes record = build(kContainerSection, s.section(s.content, s.digest1));
  // 8 + 16 + 8 + 5 + 8 + 48 = 93. The asserted size also guards the slices below, which do no
  // checking of their own.
  ASSERT_EQ(record.size(), 93u);
  EXPECT_EQ(slice(record, 0, 8), le64(16));
  EXPECT_EQ(slice(record, 8, 24), s.iv);
  EXPECT_EQ(slice(record, 24, 32), le64(5));
  EXPECT_EQ(slice(record, 32, 37), s.content);
  EXPECT_EQ(slice(record, 37, 45), le64(48));
  EXPECT_EQ(slice(record, 45, 93), s.digest1);
}

TEST(WorkedExampleTest, ContainerIsPreambleThenTwoSections) {
  const Sample s;
  const Bytes record = build(kContainer, s.container());
  // 56 for the preamble + 128 for the header section + 93 for the content section. Nested records
  // are laid end to end with no length or padding between them.
  ASSERT_EQ(record.size(), 277u);
  const Bytes preamble = build(kContainerPreamble, s.preamble());
  ASSERT_EQ(preamble.size(), 56u);
  EXPECT_EQ(slice(record, 0, 56), preamble);
  EXPECT_EQ(slice(record, 8, 24), s.oid);
  // The stored section lengths match the slices further down: 128 bytes from 56 to 184, then 93
  // bytes from 184 to 277.
  EXPECT_EQ(slice(record, 40, 48), le64(128));
  EXPECT_EQ(slice(record, 48, 56), le64(93));
  EXPECT_EQ(slice(record, 56, 184), build(kContainerSection, s.section(s.header, s.digest1)));
  EXPECT_EQ(slice(record, 184, 277), build(kContainerSection, s.section(s.content, s.digest2)));

  const Parsed parsed = parse(kContainer, record);
  EXPECT_EQ(parsed.consumed, 277u);
  const Value& header = parsed.fields[1];
  EXPECT_STREQ(header.field->name, "header");
  // Parsed fields and children keep schema order, so they are found by index: child 3 of a section
  // is its encrypted data, and child 1 is its iv.
  EXPECT_EQ(Bytes(header.children[3].bytes.begin(), header.children[3].bytes.end()), s.header);
  // Byte strings are views into the input, not copies.
  EXPECT_EQ(header.children[1].bytes.data(), record.data() + 64);
}

// ---- Round trips and truncation, for every schema ------------------------------------------

struct SchemaCase {
  // Becomes the suffix of the generated test names, so it has to be unique and hold only letters,
  // digits and underscores.
  const char* name;
  const Schema* schema;
  // Takes the Sample as an argument so that the values point into the buffers of the running test.
  // std::function accepts both the Sample member functions and the lambdas used for sections that
  // need arguments.
  std::function<Values(const Sample&)> values;
};

const SchemaCase kSchemaCases[] = {
    {"Container", &kContainer, &Sample::container},
    {"ContainerPreamble", &kContainerPreamble, &Sample::preamble},
    {"ContainerSection", &kContainerSection,
     [](const Sample& s) { return s.section(s.header, s.digest1); }},
    {"ContainerKeys", &kContainerKeys, &Sample::keys},
    {"Wallet", &kWallet, &Sample::wallet},
    {"WalletSection", &kWalletSection, [](const Sample& s) { return s.wallet_section(s.blob); }},
    {"Envelope", &kEnvelope, &Sample::envelope},
};

// Builds the record of the current schema once per test, as the common starting point for the
// three properties below.
class SchemaRoundTripTest : public testing::TestWithParam<SchemaCase> {
 protected:
  const Schema& schema() const { return *GetParam().schema; }
  // Must stay declared before record_, whose initializer reads it; members are initialized in
  // declaration order.
  Sample sample_;
  Bytes record_ = build(schema(), GetParam().values(sample_));
};

TEST_P(SchemaRoundTripTest, ParseThenBuildGivesTheSameBytes) {
  const Parsed parsed = parse(schema(), record_);
  EXPECT_EQ(parsed.consumed, record_.size());
  // The computed size and the bytes actually written come from separate calls, so both are
  // compared with the original.
  EXPECT_EQ(built_size(schema(), to_build(parsed.fields)), record_.size());
  EXPECT_EQ(build(schema(), to_build(parsed.fields)), record_);
}

TEST_P(SchemaRoundTripTest, TrailingBytesAreIgnored) {
  Bytes longer = record_;
  // The first eight of these nine bytes would read as the integer 0xffffffffefbeadde, so a parser
  // that ran on past the record would meet an absurd length instead of quietly succeeding.
  longer.insert(longer.end(), {0xde, 0xad, 0xbe, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff});
  const Parsed parsed = parse(schema(), longer);
  EXPECT_EQ(parsed.consumed, record_.size());
  EXPECT_EQ(build(schema(), to_build(parsed.fields)), record_);
}

TEST_P(SchemaRoundTripTest, EveryTruncationIsShortInput) {
  // Stops one short of the full size, because the whole record is valid. Length 0 counts too: it
  // has to fail on the first field.
  for (std::size_t n = 0; n < record_.size(); ++n) {
    // A copy of exactly n bytes, so that a read past the end is seen by ASan as well.
    const Bytes prefix(record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>(n));
    try {
      parse(schema(), prefix);
      // Records the failure without leaving the loop, unlike FAIL, so one run lists each length
      // that was wrongly accepted.
      ADD_FAILURE() << "no error at length " << n;
    } catch (const RecordError& e) {
      EXPECT_EQ(e.reason(), RecordError::Reason::ShortInput) << n;
      EXPECT_FALSE(e.path().empty()) << n;
      // rfind with position 0 tests for a prefix. Only the outermost name is compared, since the
      // rest of the path depends on where the cut fell.
      EXPECT_EQ(std::string(e.what()).rfind("Error in path (parsing) -> " + e.path()[0], 0), 0u)
          << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schemas, SchemaRoundTripTest, testing::ValuesIn(kSchemaCases),
                         [](const auto& info) { return info.param.name; });

// ---- Parse errors ---------------------------------------------------------------------------

TEST(ParseErrorTest, PathAndDetailOfATruncatedNestedField) {
  const Sample s;
  const Bytes record = build(kContainer, s.container());
  // 56 preamble + 8 iv_length + 3 of the 16 iv bytes.
  const Bytes prefix = slice(record, 0, 67);
  try {
    parse(kContainer, prefix);
    FAIL() << "no error";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.reason(), RecordError::Reason::ShortInput);
    EXPECT_EQ(e.path(), (std::vector<std::string>{"header", "iv"}));
    EXPECT_STREQ(e.what(),
                 "Error in path (parsing) -> header -> iv\n"
                 "stream read less than specified amount, expected 16, found 3");
  }
  // Cut inside an integer of the last section.
  try {
    // The content section starts at 184; past its iv length, iv, encrypted length and 5 encrypted
    // bytes, the cut leaves 2 of the 8 bytes of digest_length. The error names the integer itself,
    // not the digest it would have sized.
    parse(kContainer, slice(record, 0, 184 + 8 + 16 + 8 + 5 + 2));
    FAIL() << "no error";
  } catch (const RecordError& e) {
    EXPECT_STREQ(e.what(),
                 "Error in path (parsing) -> content -> digest_length\n"
                 "stream read less than specified amount, expected 8, found 2");
  }
}

// Lengths near 2^64 would pass an `offset + n <= size` check once the sum wraps.
class HugeLengthTest : public testing::TestWithParam<std::uint64_t> {};

TEST_P(HugeLengthTest, SectionRejectsBeforeReading) {
  // Eight bytes of length and three of data. With the length 2^64 - 1, a sum with the offset 8
  // would wrap to 7 and look as if it fit within the 11 bytes.
  Bytes data = le64(GetParam());
  data.insert(data.end(), {1, 2, 3});
  const std::string expected = "Error in path (parsing) -> iv\nstream read less than specified "
                               "amount, expected " + std::to_string(GetParam()) + ", found 3";
  try {
    parse(kContainerSection, data);
    FAIL() << "no error";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.reason(), RecordError::Reason::ShortInput);
    EXPECT_EQ(e.what(), expected);
  }
  try {
    // The fast path has its own bounds check, so it gets the same input and must give the same
    // text.
    section::read(data);
    FAIL() << "no error";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.what(), expected);
  }
}

TEST_P(HugeLengthTest, NestedWalletSectionRejects) {
  Bytes data;
  // Version, key_ring_length and rescue_length, which bring the parser to the salt length inside
  // the first nested section. Only 20 bytes follow that length.
  for (std::uint64_t v : {1, 100, 100}) {
    const Bytes field = le64(v);
    data.insert(data.end(), field.begin(), field.end());
  }
  const Bytes salt_length = le64(GetParam());
  data.insert(data.end(), salt_length.begin(), salt_length.end());
  data.insert(data.end(), 20, 0xaa);
  try {
    parse(kWallet, data);
    FAIL() << "no error";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.path(), (std::vector<std::string>{"key_ring", "salt"}));
  }
}

// The first two values wrap when an offset is added, 2^64 - 8 landing exactly on 0 at offset 8.
// 2^63 turns negative if treated as signed. 21 is an ordinary length, one more than the 20 bytes
// present in the wallet case.
INSTANTIATE_TEST_SUITE_P(Lengths, HugeLengthTest,
                         testing::Values(std::numeric_limits<std::uint64_t>::max(),
                                         std::numeric_limits<std::uint64_t>::max() - 7,
                                         std::uint64_t{1} << 63, std::uint64_t{21}));

TEST(ReaderTest, LittleEndianAndBounded) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  Reader reader(data);
  EXPECT_EQ(reader.u64(), 0x0807060504030201u);
  EXPECT_EQ(reader.remaining(), 3u);
  // Three bytes are left, too few for an integer and one short of the four asked for next. Reading
  // exactly three afterwards must still work.
  EXPECT_THROW(reader.u64(), RecordError);
  EXPECT_THROW(reader.bytes(4), RecordError);
  EXPECT_EQ(reader.position(), 8u);  // a failed read consumes nothing
  EXPECT_EQ(reader.bytes(3).size(), 3u);
  EXPECT_EQ(reader.remaining(), 0u);

  std::array<std::uint8_t, 8> out{};
  Writer writer(out);
  writer.u64(0x0102030405060708u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
}

// A size computed apart from the writer that comes out too small must fail, not write past the
// buffer; the bytes after it stay untouched.
TEST(WriterTest, RefusesToWritePastItsBuffer) {
  std::array<std::uint8_t, 12> memory{};
  memory.fill(0xee);
  // The writer is given 10 of the 12 bytes; the last two stand guard behind it. After one integer
  // 2 bytes remain, so another integer, 3 bytes or a reservation of 3 must each be refused.
  Writer writer(std::span<std::uint8_t>(memory.data(), 10));
  writer.u64(1);
  EXPECT_THROW(writer.u64(2), std::length_error);
  EXPECT_THROW(writer.bytes(Bytes(3, 0)), std::length_error);
  EXPECT_THROW(writer.reserve(3), std::length_error);
  EXPECT_THROW(writer.finish(), std::length_error);  // two bytes never written
  // Fits only if the refused calls above did not move the position. finish accepts the buffer once
  // it is exactly full.
  writer.bytes(Bytes(2, 0x11));
  EXPECT_NO_THROW(writer.finish());
  EXPECT_EQ(memory[10], 0xee);
  EXPECT_EQ(memory[11], 0xee);
}

TEST(WriterTest, BuildAndSealRefuseABufferOfTheWrongSize) {
  const Bytes key(32, 1), mac_key(48, 2), iv(16, 3), plaintext(10, 4);
  // One byte below and one above the exact size, 97 and 99 for 10 bytes of plaintext. Too large is
  // refused as well, as the surplus would be left unwritten at the end of the section.
  Bytes small(section::sealed_size(plaintext.size()) - 1), large(section::sealed_size(plaintext.size()) + 1);
  EXPECT_THROW(section::seal(key, mac_key, iv, plaintext, small), std::length_error);
  EXPECT_THROW(section::seal(key, mac_key, iv, plaintext, large), std::length_error);
}

// ---- Build errors ---------------------------------------------------------------------------

struct BuildErrorCase {
  const char* name;
  const Schema* schema;
  // Starts from the valid sample values and breaks one thing, so the expected error can have only
  // one cause.
  std::function<Values(const Sample&)> values;
  RecordError::Reason reason;
  // Field names from the outermost inwards, as they also appear in the message.
  std::vector<std::string> path;
  std::string message;
};

// At namespace scope because the lambdas below return values that refer to these bytes after the
// lambda has ended.
const Bytes kShortIv(15, 0x11);
const Bytes kShortDigest(47, 0x22);

const BuildErrorCase kBuildErrors[] = {
    {"HeaderIv", &kContainer,
     [](const Sample& s) {
       Values v = s.container();
       // Entry 1 is the header section and its child 1 the iv. The iv_length before it still says
       // 16, which is where the expected size comes from.
       v[1].children[1].bytes = kShortIv;
       return v;
     },
     RecordError::Reason::WrongLength, {"header", "iv"},
     "Error in path (building) -> header -> iv\n"
     "bytes object of wrong length, expected 16, found 15"},
    {"PreambleOid", &kContainer,
     [](const Sample& s) {
       Values v = s.container();
       // The oid has no length field, so here the expected 16 is the width in the schema.
       v[0].children[1].bytes = kShortIv;
       return v;
     },
     RecordError::Reason::WrongLength, {"preamble", "oid"},
     "Error in path (building) -> preamble -> oid\n"
     "bytes object of wrong length, expected 16, found 15"},
    // The last field of the record: nothing may have been written when it is found wrong.
    {"ContentDigest", &kContainer,
     [](const Sample& s) {
       Values v = s.container();
       v[2].children[5].bytes = kShortDigest;
       return v;
     },
     RecordError::Reason::WrongLength, {"content", "digest"},
     "Error in path (building) -> content -> digest\n"
     "bytes object of wrong length, expected 48, found 47"},
    {"LengthFieldDisagrees", &kContainerKeys,
     [](const Sample& s) {
       Values v = s.keys();
       // Changes the length and leaves the 128-byte key alone. The declared length is taken as the
       // expected one, and the error is reported on mac_key, not on mac_key_length.
       v[5].number = 64;
       return v;
     },
     RecordError::Reason::WrongLength, {"mac_key"},
     "Error in path (building) -> mac_key\nbytes object of wrong length, expected 64, found 128"},
    {"EnvelopeOid", &kEnvelope,
     [](const Sample& s) {
       Values v = s.envelope();
       v[1].bytes = s.key32;
       return v;
     },
     RecordError::Reason::WrongLength, {"oid"},
     "Error in path (building) -> oid\nbytes object of wrong length, expected 16, found 32"},
    {"MissingNestedFields", &kWallet,
     [](const Sample& s) {
       Values v = s.wallet();
       // Keeps salt_length and salt. Values are matched to fields by position, so the first field
       // without one is iv_length.
       v[4].children.resize(2);
       return v;
     },
     RecordError::Reason::Missing, {"rescue", "iv_length"},
     "Error in path (building) -> rescue -> iv_length\nmissing value for field iv_length"},
};

class BuildErrorTest : public testing::TestWithParam<BuildErrorCase> {};

// Runs each broken value set through all three entry points: building into a given buffer,
// computing the size, and building into a new vector.
TEST_P(BuildErrorTest, ThrowsWithPathBeforeWriting) {
  const BuildErrorCase& c = GetParam();
  const Sample s;
  const Values values = c.values(s);
  // Larger than any of these records and filled with a marker, so that a write before the error
  // was found would show up in the check at the end.
  Bytes out(4096, 0xee);
  try {
    build(*c.schema, values, out);
    FAIL() << "no error";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.reason(), c.reason);
    EXPECT_EQ(e.path(), c.path);
    EXPECT_EQ(e.what(), c.message);
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xee; }));
  EXPECT_THROW(built_size(*c.schema, values), RecordError);
  EXPECT_THROW(build(*c.schema, values), RecordError);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildErrorTest, testing::ValuesIn(kBuildErrors),
                         [](const auto& info) { return info.param.name; });

// ---- Container sections ------------------------------------------------------------------

Bytes seal_by_hand(ByteView cipher_key, ByteView mac_key, ByteView iv, ByteView plaintext) {
  // Counter mode keeps the length, so the encrypted data needs exactly as many bytes as the
  // plaintext. The HMAC runs over the encrypted bytes, so encryption has to come first.
  Bytes encrypted(plaintext.size());
  aes_ctr(cipher_key, iv, plaintext, encrypted.data());
  Bytes digest(kSha384Size);
  hmac_sha384(mac_key, encrypted, digest.data());
  // raw takes a Bytes and the value refers to it, so the copy needs a name and must live until
  // build returns.
  const Bytes iv_bytes(iv.begin(), iv.end());
  return build(kContainerSection, {num(16), raw(iv_bytes), num(encrypted.size()), raw(encrypted),
                                   num(48), raw(digest)});
}

// The parameter is the plaintext size. Keys and iv stay the same, so differences between cases
// come from the length alone.
class SectionTest : public testing::TestWithParam<std::size_t> {
 protected:
  const Bytes cipher_key_ = pattern(32, 1), mac_key_ = pattern(128, 2), iv_ = pattern(16, 3);
  const Bytes plaintext_ = pattern(GetParam(), 4);
};

TEST_P(SectionTest, SealEqualsAesThenHmac) {
  Bytes sealed(section::sealed_size(plaintext_.size()));
  section::seal(cipher_key_, mac_key_, iv_, plaintext_, sealed);
  EXPECT_EQ(sealed, seal_by_hand(cipher_key_, mac_key_, iv_, plaintext_));
}

TEST_P(SectionTest, ReadVerifyAndDecrypt) {
  Bytes sealed(section::sealed_size(plaintext_.size()));
  section::seal(cipher_key_, mac_key_, iv_, plaintext_, sealed);
  sealed.push_back(0x99);  // trailing data belongs to whatever follows

  const section::View view = section::read(sealed);
  EXPECT_EQ(view.consumed, sealed.size() - 1);
  EXPECT_EQ(view.iv.data(), sealed.data() + 8);
  // 8 for the iv length + 16 for the iv + 8 for the encrypted length = 32.
  EXPECT_EQ(view.encrypted.data(), sealed.data() + 32);
  EXPECT_EQ(view.encrypted.size(), plaintext_.size());
  EXPECT_EQ(view.digest.size(), kSha384Size);
  EXPECT_TRUE(section::verify(view, mac_key_));

  Bytes decrypted(view.encrypted.size());
  // In counter mode decryption is the same operation as encryption, so aes_ctr serves both ways.
  aes_ctr(cipher_key_, view.iv, view.encrypted, decrypted.data());
  EXPECT_EQ(decrypted, plaintext_);

  EXPECT_FALSE(section::verify(view, cipher_key_));
  // With no encrypted data, offset 32 is the first byte of digest_length. Flipping its top bit
  // would turn 48 into 176, and read would throw before verify was reached.
  if (!plaintext_.empty()) {
    Bytes tampered = sealed;
    tampered[32 + plaintext_.size() / 2] ^= 0x80;
    EXPECT_FALSE(section::verify(section::read(tampered), mac_key_));
  }
  section::View short_digest = view;
  // The remaining 32 bytes are still correct, so this fails only if verify insists on the full
  // digest size and does not settle for a matching prefix.
  short_digest.digest = view.digest.first(32);
  EXPECT_FALSE(section::verify(short_digest, mac_key_));
}

// Around the 64 KiB chunk the seal interleaves AES and HMAC in.
INSTANTIATE_TEST_SUITE_P(Sizes, SectionTest,
                         testing::Values(0, 1, 65535, 65536, 65537, 200000));

TEST(SectionFastPathTest, ReadAgreesWithGenericParse) {
  const Sample s;
  const Bytes record = build(kContainerSection, s.section(s.content, s.digest1));
  const section::View view = section::read(record);
  const Parsed parsed = parse(kContainerSection, record);
  EXPECT_EQ(view.consumed, parsed.consumed);
  // Equal pointers show that both parsers return views of the same place in the record, which
  // equal contents alone would not prove.
  EXPECT_EQ(view.iv.data(), parsed.fields[1].bytes.data());
  EXPECT_EQ(view.encrypted.data(), parsed.fields[3].bytes.data());
  EXPECT_EQ(view.digest.data(), parsed.fields[5].bytes.data());
  for (std::size_t n = 0; n < record.size(); ++n) {
    const Bytes prefix = slice(record, 0, n);
    // Declared inside the loop so that each length starts with empty strings; empty afterwards
    // means that nothing was thrown.
    std::string fast, generic;
    try {
      section::read(prefix);
    } catch (const RecordError& e) {
      fast = e.what();
    }
    try {
      parse(kContainerSection, prefix);
    } catch (const RecordError& e) {
      generic = e.what();
    }
    // Without this check, two parsers that both accepted a truncated section would compare equal
    // with empty messages.
    EXPECT_FALSE(fast.empty()) << n;
    EXPECT_EQ(fast, generic) << n;
  }
}

TEST(SectionFastPathTest, SealRejectsBadIvBeforeWriting) {
  const Bytes key(32, 1), mac_key(48, 2), iv(12, 3), plaintext(10, 4);
  // Exactly the right size, so the 12-byte iv is the only thing wrong and the error cannot come
  // from the buffer.
  Bytes out(section::kOverhead + plaintext.size(), 0xee);
  EXPECT_THROW(section::seal(key, mac_key, iv, plaintext, out), ArgumentError);
  EXPECT_EQ(out, Bytes(out.size(), 0xee));
}

}  // namespace
}  // namespace zelto::core::record
