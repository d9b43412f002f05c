// The crash reporter's own defaults file as a damaged disk or another writer may leave it: a
// folder holding a file, or any bytes, read as the store reads it at creation
// (ZIRCRSUserDefaults::loadDictionaryFromFile), its values then read through the store's typed
// getters and written back as synchronize writes them. Nothing crashes, hangs or fills memory; a
// file read stays as it was; anything refused is set aside with its bytes (a folder with what it
// holds), so that nothing stays in the file's place and nothing is lost; the reader answers as
// the bytes alone do (dictionaryFromData).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "crash/reports/storage/ZIRCRSUserDefaults.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "platform/value.h"

namespace {

namespace fs = std::filesystem;
using fuzz::FuzzInput;

const fs::path& defaultsFolder() {
  static const fs::path* const made = [] {
    const std::string path = fuzz::temporaryFolder("vilmo-fuzz-crash-user-defaults").string();
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_DATA_HOME", (path + "/data").c_str(), 1);
    // Every refused file is logged; none of it is the point here.
    ZIRLoggerSetLevel(ZULLoggerLevelError);
    fuzz::silenceSystemLog();
    return new fs::path(fs::path(path) / "defaults");
  }();
  return *made;
}

std::vector<fs::path> setAside(const fs::path& file) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& base = defaultsFolder();
  // Each input starts from an empty folder: what the last one set aside goes too.
  fs::remove_all(base);
  fs::create_directories(base);
  const fs::path file = base / "CRSUserDefaults.plist";

  FuzzInput in(data, size);
  const bool asFolder = in.byte() % 8 == 0;
  const std::string bytes = in.rest();
  if (asFolder) {
    fs::create_directories(file);
    std::ofstream(file / "inside", std::ios::binary) << bytes;
  } else {
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  const platform::Dictionary loaded = ZIRCRSUserDefaults::loadDictionaryFromFile(file);
  const std::vector<fs::path> aside = setAside(file);
  if (asFolder) {
    fuzz::fuzzCheck(loaded.empty(), "a folder holds no values");
    fuzz::fuzzCheck(!fs::exists(fs::symlink_status(file)), "no folder stays in the file's place");
    fuzz::fuzzCheck(aside.size() == 1 && fuzz::readBytes(aside[0] / "inside") == bytes,
                    "the folder is set aside with what it holds");
    return 0;
  }
  const auto parsed = ZIRCRSUserDefaults::dictionaryFromData(platform::Data::fromString(bytes));
  fuzz::fuzzCheck(parsed.has_value() == aside.empty(), "only a refused file is set aside");
  if (parsed) {
    fuzz::fuzzCheck(loaded == *parsed, "the file reads as its bytes do");
    fuzz::fuzzCheck(fuzz::readBytes(file) == bytes, "a file read stays as it was");
  } else {
    fuzz::fuzzCheck(loaded.empty(), "a refused file holds no values");
    fuzz::fuzzCheck(!fs::exists(fs::symlink_status(file)) && aside.size() == 1 &&
                        fuzz::readBytes(aside[0]) == bytes,
                    "a refused file is set aside with its bytes");
  }

  // The typed getters on whatever the file held, and the write synchronize would make of it.
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  for (const auto& [key, value] : loaded) {
    store->setObject(value, key);
    store->objectForKey(key);
    store->stringForKey(key);
    store->boolForKey(key);
    store->integerForKey(key);
  }
  store->removeAllObjects();
  platform::plist::write(platform::Value(loaded), platform::plist::Format::XML);
  return 0;
}
