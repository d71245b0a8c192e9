// libFuzzer target for the wallet record and its sections: parse, and re-build what parsed.
#include "core/record.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

void run(ByteView input) {
  check_round_trip(kWallet, input);
  check_round_trip(kWalletSection, input);
}

}  // namespace
}  // namespace zelto::core::record

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelto::core::record::run(zelto::core::ByteView(data, size));
  return 0;
}
