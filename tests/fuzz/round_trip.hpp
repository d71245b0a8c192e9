// Shared check of the record fuzz targets: whatever parses must build back into exactly the
// bytes the parser consumed, and the only admissible failure is input that ends too soon.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/record.hpp"

namespace zelto::core::record::fuzz {

inline std::vector<BuildValue> to_build(const std::vector<Value>& parsed) {
  std::vector<BuildValue> out;
  out.reserve(parsed.size());
  for (const Value& v : parsed) out.push_back({v.number, v.bytes, to_build(v.children)});
  return out;
}

inline void check_round_trip(const Schema& schema, ByteView data) {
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

}  // namespace zelto::core::record::fuzz
