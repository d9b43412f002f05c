// ZIRCRSLoadedImages: the images loaded in this process by build id (its 32-digit UUID text, as
// binary-image records carry it), for naming the frames of earlier runs' reports. Made once from
// the loader's list, reading each image's headers and notes straight from this process's memory,
// and shared by every report the launch processes; made again only when the loader has loaded
// or unloaded something since. Not for the crash path.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class ZIRCRSLoadedImages {
 public:
  struct Image {
    // From the image's start (its ELF header) to the end of its last code segment.
    std::uint64_t size = 0;
    // The loader's name for its file, "/proc/self/exe" for the main program, which it leaves
    // unnamed.
    std::optional<std::string> path;
  };

  // The process's one map.
  static ZIRCRSLoadedImages& shared();

  // The image loaded now with the build id; none when no image has it.
  std::optional<Image> imageForUUID(const std::string& uuid);

 private:
  void build();

  std::mutex mutex_;
  bool built_ = false;
  unsigned long long adds_ = 0;
  unsigned long long subs_ = 0;
  std::map<std::string, Image> images_;
};
