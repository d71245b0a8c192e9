// libFuzzer target for the secret finders, which scan error texts and reply bytes from the
// network: every range lies inside the text, ranges come sorted and apart, masking in place keeps
// the length, and a value taken from the input no longer shows once masked. The one-pass finder of
// exact values gives what one scan per value gives, for values cut from the input itself, whether
// it holds them whole or by their first bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../core/naive_forms.hpp"
#include "core/mask.hpp"

namespace zelto::core::mask {
namespace {

// Up to 16 forms cut from the input: the first byte says how many, each next pair where one
// begins and how long it is (short, so that forms overlap, nest and share prefixes).
void one_pass_as_each_on_its_own(std::string_view text) {
  if (text.empty()) return;
  std::vector<std::string_view> forms;
  const std::size_t count = static_cast<unsigned char>(text[0]) % 17;
  for (std::size_t i = 0; i < count && 2 * i + 2 < text.size(); ++i) {
    const std::size_t begin = static_cast<unsigned char>(text[2 * i + 1]) % text.size();
    const std::size_t length = static_cast<unsigned char>(text[2 * i + 2]) % 9;
    forms.push_back(text.substr(begin, length));
  }
  const Spans expected = reference::naive_forms(text, forms);
  // Held whole, and held by their first bytes alone, then compared whole where those show.
  for (std::size_t prefix : {std::size_t{16}, std::size_t{1} + static_cast<unsigned char>(text[0]) % 4}) {
    const Forms finder(forms, FormLimits{.prefix = prefix});
    Spans spans;
    finder.find(text, spans);
    if (spans != expected) std::abort();
  }
}

void run(std::string_view text) {
  one_pass_as_each_on_its_own(text);
  // A form taken from the input itself, when there is one without the mask's own character.
  std::string_view form = text.substr(text.size() / 3, 6);
  bool usable = form.size() == 6 && form.find('*') == std::string_view::npos;
  const std::string_view forms[] = {form};
  const Forms finder = usable ? Forms(forms) : Forms();
  Rules rules{&finder, text.size() % 2 == 0, text.size() % 3 == 0, true};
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
