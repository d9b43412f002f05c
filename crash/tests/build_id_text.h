// The text an image's build id stands as in the record, worked out apart from the image readers
// for their tests to compare with: its first 16 bytes, zero-padded, as 32 lower-case hex digits.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hex.h"

namespace crash_test {

inline std::string buildIDText(const std::uint8_t* id, std::size_t length) {
  std::array<std::uint8_t, 16> padded{};
  if (id != nullptr) std::copy_n(id, std::min(length, padded.size()), padded.begin());
  return platform::hex::encode(padded);
}

}  // namespace crash_test
