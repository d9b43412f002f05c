// The fuzz targets one corpus replayer holds, by name (fuzz/CMakeLists.txt writes the list of
// each replayer).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct ReplayTarget {
  const char* name;
  int (*entry)(const std::uint8_t* data, std::size_t size);
};

extern const ReplayTarget kReplayTargets[];
extern const std::size_t kReplayTargetCount;

}  // namespace fuzz
