// libFuzzer target for the integrated-encryption envelope: parse, and re-build what parsed.
#include "round_trip.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zelto::core::record {
namespace {

using fuzz::check_round_trip;

void run(ByteView input) {
  check_round_trip(kEnvelope, input);
}

}  // namespace
}  // namespace zelto::core::record

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelto::core::record::run(zelto::core::ByteView(data, size));
  return 0;
}
