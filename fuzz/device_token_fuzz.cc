// The stand-in push service's device-token file as a damaged disk or another program may leave
// it in Application Support: any bytes, or a pipe, a link to a device, a loop of links or a
// folder where the file belongs, read by registerDevice. A token of the right length always
// comes back; a file of exactly that length is the token and stays as it is; anything else is
// set aside with what it held, never left in the file's place nor lost, and a new token is
// written where it was.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/application.h"
#include "platform/data.h"
#include "platform/files.h"
#include "platform/set_aside.h"

namespace {

namespace fs = std::filesystem;
using platform::LocalRemoteNotificationService;

// Application Support under a home of the target's own, removed at exit.
const fs::path& supportFolder() {
  static const fs::path* const folder = [] {
    const std::string home = fuzz::temporaryFolder("vilmo-fuzz-device-token").string();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    fuzz::silenceSystemLog();
    return new fs::path(platform::applicationSupportDirectory());
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = supportFolder();
  // Each input starts from an empty folder: what the last one set aside goes too.
  fs::remove_all(folder);
  const fs::path file = folder / LocalRemoteNotificationService::kTokenFileName;

  fuzz::FuzzInput in(data, size);
  // One input in eight puts something that is no file there, so most go to the bytes.
  const std::uint8_t choice = in.byte();
  const auto kind =
      choice % 8 == 0 ? static_cast<fuzz::Planted>(choice / 8 % 5) : fuzz::Planted::File;
  const std::string bytes = in.rest();
  fuzz::plant(file, kind, bytes);

  std::optional<platform::Data> token;
  platform::ErrorPtr error;
  LocalRemoteNotificationService().registerDevice(
      [&](std::optional<platform::Data> given, platform::ErrorPtr failure) {
        token = std::move(given);
        error = std::move(failure);
      });
  fuzz::fuzzCheck(token && !error, "a token comes back");
  fuzz::fuzzCheck(token->length() == LocalRemoteNotificationService::kTokenLength,
                  "the token has its length");

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (platform::isSetAsideName(entry.path().filename().string())) aside.push_back(entry.path());
  }
  fuzz::fuzzCheck(!fuzz::isFolder(file) && fuzz::readBytes(file) == token->toString(),
                  "the token is what the file holds");
  if (kind == fuzz::Planted::File && bytes.size() == LocalRemoteNotificationService::kTokenLength) {
    fuzz::fuzzCheck(token->toString() == bytes, "a file of the token's length is the token");
    fuzz::fuzzCheck(aside.empty(), "the token's file stays where it is");
    return 0;
  }
  fuzz::fuzzCheck(aside.size() == 1, "anything else is set aside, once");
  if (kind == fuzz::Planted::File) {
    fuzz::fuzzCheck(fuzz::readBytes(aside[0]) == bytes, "a file set aside keeps its bytes");
  } else if (kind == fuzz::Planted::Folder) {
    fuzz::fuzzCheck(fuzz::readBytes(aside[0] / "inside") == bytes,
                    "a folder set aside keeps what it holds");
  }
  return 0;
}
