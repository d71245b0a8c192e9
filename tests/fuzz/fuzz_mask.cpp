// libFuzzer target for the secret finders, which scan error texts and reply bytes from the
// network: every range lies inside the text, ranges come sorted and apart, masking in place keeps
// the length, and a value taken from the input no longer shows once masked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/mask.hpp"

namespace zelto::core::mask {
namespace {

void run(std::string_view text) {
  // A form taken from the input itself, when there is one without the mask's own character.
  std::string_view form = text.substr(text.size() / 3, 6);
  bool usable = form.size() == 6 && form.find('*') == std::string_view::npos;
  const std::string_view forms[] = {form};
  Rules rules{usable ? std::span<const std::string_view>(forms) : std::span<const std::string_view>(),
              text.size() % 2 == 0, text.size() % 3 == 0, true};
  Spans spans = find(text, rules);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].begin > spans[i].end || spans[i].end > text.size()) std::abort();
    if (i > 0 && spans[i - 1].end >= spans[i].begin) std::abort();
  }
  if (masked_keeping_length(text, spans, false).size() != text.size()) std::abort();
  std::string shown = masked(text, spans);
  if (usable && shown.find(form) != std::string::npos) std::abort();
  std::size_t total = 0;
  for_each_secret_member_text(text, [&](std::string_view piece) {
    if (piece.data() < text.data() || piece.data() + piece.size() > text.data() + text.size()) std::abort();
    total += piece.size();
  });
  Span password{};
  if (password_span(text, password) && (password.begin >= password.end || password.end > text.size()))
    std::abort();
}

}  // namespace
}  // namespace zelto::core::mask

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelto::core::mask::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
