// The binary images of a real capture context, fed by the loader: every image of the loader's
// list gets its load line with its build id, those loaded at set-up, a library opened later
// through platform::SharedLibrary, and a module the C library loads on its own, which only the
// crash-time walk of the link map finds; a library that really unloads gets its unload line and
// is no longer found. The context is process-wide: each case runs in a process of its own.
#include <dlfcn.h>
#include <elf.h>
#include <iconv.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSBinaryImageLoader.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/tests/build_id_text.h"
#include "crash/tests/context_init_data.h"
#include "platform/dispatch.h"
#include "platform/shared_library.h"
#include "tests/support/temp_home.h"

namespace zircrs_binary_image_loader_test {

// One image as the loader lists it, described straight from the loader's own copy of its
// program headers.
struct ListedImage {
  std::string name;
  std::uintptr_t header = 0;
  // The first address of its executable segment; 0 without one.
  std::uintptr_t code = 0;
  std::string uuid;
};

int listImage(dl_phdr_info* info, size_t, void* data) {
  ListedImage image;
  image.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& program = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + program.p_vaddr;
    if (program.p_type == PT_LOAD && image.header == 0) {
      // The loader knows where it mapped the file's start.
      Dl_info where{};
      if (dladdr(reinterpret_cast<const void*>(start), &where) != 0) {
        image.header = reinterpret_cast<std::uintptr_t>(where.dli_fbase);
      }
    }
    if (program.p_type == PT_LOAD && (program.p_flags & PF_X) != 0 && image.code == 0) {
      image.code = start;
    }
    if (program.p_type == PT_NOTE && image.uuid.empty()) {
      const std::uint8_t* id = nullptr;
      std::size_t length = 0;
      if (ZIRCRSELFNotesFindBuildID(reinterpret_cast<const void*>(start), program.p_memsz,
                                    program.p_align == 8 ? 8 : 4, &id, &length)) {
        image.uuid = crash_test::buildIDText(id, length);
      }
    }
  }
  static_cast<std::vector<ListedImage>*>(data)->push_back(image);
  return 0;
}

std::vector<ListedImage> listedImages() {
  std::vector<ListedImage> images;
  dl_iterate_phdr(listImage, &images);
  return images;
}

std::optional<ListedImage> listedImageNamed(const std::string& fragment) {
  for (const ListedImage& image : listedImages()) {
    if (image.name.find(fragment) != std::string::npos) return image;
  }
  return std::nullopt;
}

// What the log says of one image.
struct LoggedImage {
  std::optional<std::string> path;
  std::string uuid;
  std::uint64_t size = 0;
  int loads = 0;
  int unloads = 0;
};

class ZIRCRSBinaryImageLoaderTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    std::filesystem::create_directories(report_);
    initData_ = crash_test::contextInitData(report_, home_.path());
  }

  void initialize() {
    ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
    drainBinaryImageQueue();
  }
  // Everything queued on the binary-image queue so far has run.
  static void drainBinaryImageQueue() {
    ZIRCRSContextBinaryImageQueue()->sync([] {});
  }

  std::string imagesPath() const { return (report_ / "binary_images.clsrecord").string(); }
  std::map<std::uintptr_t, LoggedImage> loggedImages() const {
    std::map<std::uintptr_t, LoggedImage> logged;
    const auto sections = ZIRCRSFileReadSections(imagesPath().c_str(), false);
    EXPECT_TRUE(sections.has_value());
    if (!sections) return logged;
    for (const platform::Value& section : *sections) {
      const bool load = !section["load"].isNull();
      const platform::Value& image = load ? section["load"] : section["unload"];
      LoggedImage& entry = logged[image["base"].asUInt().value_or(0)];
      if (const std::string* path = image["path"].asString()) entry.path = *path;
      if (const std::string* uuid = image["uuid"].asString()) entry.uuid = *uuid;
      entry.size = image["size"].asUInt().value_or(0);
      ++(load ? entry.loads : entry.unloads);
    }
    return logged;
  }
  static bool tableFinds(std::uintptr_t address, std::uintptr_t header) {
    ZIRCRSBinaryImageNode node{};
    return ZIRCRSBinaryImageSafeFindImageForAddress(address, &node) && node.baseAddress == header;
  }

  const std::filesystem::path report_ = home_.path() / "reports" / "active" / "report-1";
  ZIRCRSContextInitData initData_;
};

TEST_F(ZIRCRSBinaryImageLoaderTest, EveryImageOfTheLoaderGetsALoadLineWithItsBuildID) {
  // A log left by an earlier set-up of the same report is started afresh.
  std::ofstream(imagesPath()) << "{\"load\":{\"path\":\"stale\"}}\n";
  initialize();

  // Opened after set-up, as the application opens its network library.
  const platform::SharedLibrary curl("libcurl.so.4");
  ASSERT_TRUE(curl.isOpen());
  drainBinaryImageQueue();
  const std::optional<ListedImage> curlImage = listedImageNamed("libcurl.so.4");
  ASSERT_TRUE(curlImage.has_value());
  const char* (*version)() = nullptr;
  ASSERT_TRUE(curl.resolve(version, "curl_version"));
  EXPECT_TRUE(tableFinds(reinterpret_cast<std::uintptr_t>(version), curlImage->header));

  // The C library loads a character-set module by itself: no rescan hears of it.
  const iconv_t converter = iconv_open("ISO-8859-2", "UTF-8");
  ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1));
  const std::optional<ListedImage> module = listedImageNamed("ISO8859-2.so");
  ASSERT_TRUE(module.has_value());
  drainBinaryImageQueue();
  EXPECT_FALSE(tableFinds(module->code, module->header));

  // The queue's thread stopped inside a line as the crash came: the walk's own lines still read.
  {
    std::ofstream cut(imagesPath(), std::ios::app | std::ios::binary);
    cut << "{\"load\":{\"path\":\"/usr/lib/cut-sh";
  }
  EXPECT_GE(ZIRCRSBinaryImageRecordCrashTimeImages(), 1u);
  EXPECT_TRUE(tableFinds(module->code, module->header));
  EXPECT_EQ(ZIRCRSBinaryImageRecordCrashTimeImages(), 0u) << "nothing is recorded twice";
  iconv_close(converter);

  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::map<std::uintptr_t, LoggedImage> logged = loggedImages();
  const std::vector<ListedImage> listed = listedImages();
  ASSERT_GT(listed.size(), 3u);
  for (const ListedImage& image : listed) {
    SCOPED_TRACE(image.name);
    const auto entry = logged.find(image.header);
    ASSERT_NE(entry, logged.end());
    EXPECT_EQ(entry->second.loads, 1);
    EXPECT_EQ(entry->second.unloads, 0);
    EXPECT_EQ(entry->second.uuid.size(), 32u);
    EXPECT_EQ(entry->second.uuid, image.uuid);
    if (image.name.empty()) {
      EXPECT_EQ(entry->second.path, executable) << "the main program";
    } else if (image.name.starts_with("linux-vdso")) {
      EXPECT_EQ(entry->second.path, std::nullopt) << "the vdso has no file";
    } else {
      EXPECT_EQ(entry->second.path, image.name);
    }
    if (image.code != 0) {
      EXPECT_TRUE(tableFinds(image.code, image.header)) << "code lies within the extent";
    }
  }
  EXPECT_EQ(logged.size(), listed.size()) << "no line for an image the loader does not list";
}

TEST_F(ZIRCRSBinaryImageLoaderTest, LibraryThatUnloadsGetsItsUnloadLineAndIsFoundNoMore) {
  initialize();
  // A character-set module beside the C library's: nothing else holds it, so it really goes.
  const std::optional<ListedImage> libc = listedImageNamed("libc.so.6");
  ASSERT_TRUE(libc.has_value());
  const std::string path =
      (std::filesystem::path(libc->name).parent_path() / "gconv" / "ISO8859-3.so").string();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const std::optional<ListedImage> module = listedImageNamed("ISO8859-3.so");
  ASSERT_TRUE(module.has_value());

  ZIRCRSBinaryImageRescan();
  drainBinaryImageQueue();
  ASSERT_TRUE(tableFinds(module->code, module->header));

  ASSERT_EQ(dlclose(handle), 0);
  ASSERT_FALSE(listedImageNamed("ISO8859-3.so").has_value()) << "the module stayed loaded";
  ZIRCRSBinaryImageRescan();
  drainBinaryImageQueue();

  ZIRCRSBinaryImageNode node{};
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(module->code, &node));
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(0, &node));
  const ZIRCRSBinaryImageNode* kept = nullptr;
  for (const ZIRCRSBinaryImageNode& slot : _zircrs_context.writable->binaryImage.nodes) {
    if (slot.baseAddress == module->header) kept = &slot;
  }
  ASSERT_NE(kept, nullptr) << "the slot stays taken";
  EXPECT_EQ(kept->size, 0u);

  const auto logged = loggedImages();
  const auto entry = logged.find(module->header);
  ASSERT_NE(entry, logged.end());
  EXPECT_EQ(entry->second.loads, 1);
  EXPECT_EQ(entry->second.unloads, 1);
  EXPECT_EQ(entry->second.path, path);
  EXPECT_EQ(entry->second.uuid, module->uuid);
  EXPECT_GT(entry->second.size, 0u) << "the unload line tells the image's extent";
  EXPECT_EQ(ZIRCRSBinaryImageRecordCrashTimeImages(), 0u) << "the gone module is not walked";
}

}  // namespace zircrs_binary_image_loader_test
