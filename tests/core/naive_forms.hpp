// The reference for the one-pass finder of exact values, shared by its unit tests and its fuzz
// target: every occurrence of every form, one scan per form, merged.
#pragma once

#include <string_view>
#include <vector>

#include "core/mask.hpp"

namespace zelto::core::mask::reference {

inline Spans naive_forms(std::string_view text, const std::vector<std::string_view>& forms) {
  Spans spans;
  for (std::string_view form : forms) {
    if (form.empty()) continue;
    for (std::size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1))
      spans.push_back({at, at + form.size()});
  }
  return merged(std::move(spans));
}

}  // namespace zelto::core::mask::reference
