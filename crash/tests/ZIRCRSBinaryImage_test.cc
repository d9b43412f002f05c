// The "executable" section of the metadata record: its exact line, with the running
// architecture, the identity read from the program's own file, and the place and extent of the
// loaded program.
#include "crash/capture/ZIRCRSBinaryImage.h"

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/capture/ZIRCRSFile.h"
#include "tests/support/temp_home.h"

namespace zircrs_binary_image_test {

// Zero-filled, so it lies in the last segment the loader maps: the extent must reach it.
int lateInTheImage;

std::string readWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The build id as the program's file carries it, as the section's 32 digits.
std::string uuidOfTheProgramsFile() {
  const std::string file = readWhole("/proc/self/exe");
  const std::uint8_t* id = nullptr;
  std::size_t length = 0;
  if (!ZIRCRSELFFileFindBuildID(file.data(), file.size(), &id, &length)) return "";
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t byte = i < length ? id[i] : 0;
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

TEST(ZIRCRSBinaryImageTest, ExecutableSectionDescribesTheRunningProgram) {
  testing_support::TemporaryHome home;
  const std::string path = (home.path() / "metadata.clsrecord").string();
  ZIRCRSFile file;
  ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, false));
  EXPECT_TRUE(ZIRCRSBinaryImageRecordMainExecutable(&file));
  ASSERT_TRUE(ZIRCRSFileClose(&file));

  const std::string uuid = uuidOfTheProgramsFile();
  ASSERT_EQ(uuid.size(), 32u) << "the program was linked without a build id";
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&readWhole), &info), 0);
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
#if defined(__x86_64__)
  const std::string architecture = "x86_64";
#elif defined(__aarch64__)
  const std::string architecture = "arm64";
#else
  const std::string architecture = "unknown";
#endif

  const std::string line = readWhole(path);
  const std::regex layout("\\{\"executable\":\\{\"architecture\":\"" + architecture +
                          "\",\"uuid\":\"" + uuid + "\",\"base\":" + std::to_string(base) +
                          ",\"size\":([0-9]+),\"encrypted\":false,\"minimum_sdk_version\":"
                          "\"0\\.0\\.0\",\"built_sdk_version\":\"0\\.0\\.0\"\\}\\}\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
  const std::uint64_t size = std::stoull(match[1].str());
  EXPECT_GT(reinterpret_cast<std::uintptr_t>(&lateInTheImage), base);
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(&lateInTheImage), base + size);

  const auto sections = ZIRCRSFileReadSections(path.c_str(), false);
  ASSERT_TRUE(sections.has_value());
  EXPECT_EQ(sections->size(), 1u) << "one line the next launch reads back";
}

}  // namespace zircrs_binary_image_test
