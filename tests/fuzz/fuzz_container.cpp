// libFuzzer target for the container records: the whole container, a lone section, and the
// section fast path, which must agree with the generic parser on every input.
#include "core/record.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelto::core::record {
namespace {

std::vector<BuildValue> to_build(const std::vector<Value>& parsed) {
  std::vector<BuildValue> out;
  out.reserve(parsed.size());
  for (const Value& v : parsed) out.push_back({v.number, v.bytes, to_build(v.children)});
  return out;
}

// Parses `data` as `schema`; on success the parsed values must build back into exactly the
// bytes the parser consumed. The only admissible parse failure is input that ends too soon.
void check_round_trip(const Schema& schema, ByteView data) {
  Parsed parsed;
  try {
    parsed = parse(schema, data);
  } catch (const RecordError& e) {
    if (e.reason() != RecordError::Reason::ShortInput || e.path().empty()) std::abort();
    return;
  }
  if (parsed.consumed > data.size()) std::abort();
  const std::vector<BuildValue> values = to_build(parsed.fields);
  if (built_size(schema, values) != parsed.consumed) std::abort();
  const std::vector<std::uint8_t> rebuilt = build(schema, values);
  if (!std::equal(rebuilt.begin(), rebuilt.end(), data.begin(),
                  data.begin() + static_cast<std::ptrdiff_t>(parsed.consumed))) {
    std::abort();
  }
}

// section::read must accept exactly what parse(kContainerSection) accepts, with the same views
// and the same error text, and verify must cope with any digest length.
void check_section_fast_path(ByteView data) {
  std::string fast_error, generic_error;
  section::View view;
  Parsed parsed;
  try {
    view = section::read(data);
  } catch (const RecordError& e) {
    fast_error = e.what();
  }
  try {
    parsed = parse(kContainerSection, data);
  } catch (const RecordError& e) {
    generic_error = e.what();
  }
  if (fast_error != generic_error) std::abort();
  if (!fast_error.empty()) return;
  if (view.consumed != parsed.consumed || view.iv.data() != parsed.fields[1].bytes.data() ||
      view.iv.size() != parsed.fields[1].bytes.size() ||
      view.encrypted.data() != parsed.fields[3].bytes.data() ||
      view.encrypted.size() != parsed.fields[3].bytes.size() ||
      view.digest.data() != parsed.fields[5].bytes.data() ||
      view.digest.size() != parsed.fields[5].bytes.size()) {
    std::abort();
  }
  static const std::uint8_t kMacKey[48] = {};
  section::verify(view, kMacKey);
}

void run(ByteView input) {
  check_round_trip(kContainer, input);
  check_round_trip(kContainerSection, input);
  check_section_fast_path(input);
}

}  // namespace
}  // namespace zelto::core::record

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelto::core::record::run(zelto::core::ByteView(data, size));
  return 0;
}
