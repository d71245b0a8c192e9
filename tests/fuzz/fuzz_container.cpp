// libFuzzer target for the container records: the whole container, a lone section, and the
// section fast path, which must agree with the generic parser on every input.
#include "round_trip.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelto::core::record {
namespace {

using fuzz::check_round_trip;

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
