// Builds the bit strings that consent dialogs store for purposes and vendors.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace analytics_test {

// A string of `length` '0's with a '1' at each index of `set`.
inline std::string bits(std::size_t length, std::initializer_list<std::size_t> set) {
  std::string text(length, '0');
  for (std::size_t bit : set) text[bit] = '1';
  return text;
}

}  // namespace analytics_test
