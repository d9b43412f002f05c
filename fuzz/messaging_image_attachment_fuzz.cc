// Reads what a notification image's server and payload decide: the image address a payload
// names, the response's URL, MIME type and Content-Disposition turned into the file's
// extension, and the downloaded bytes made into an attachment. Only http and https addresses
// are taken; an extension is a dot and a few letters and digits, so no path is ever named by
// the server; an attachment is made only from a regular image file within the bound, of the
// type its extension names.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "messaging/extension/ZIRMessagingExtensionHelper.h"
#include "platform/data.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

using Helper = ZIRMessagingExtensionHelper;

// Where the downloaded bytes are written, one folder for the process.
const std::filesystem::path& folder() { return fuzz::temporaryFolder("zcm-image-fuzz"); }

bool isPlainExtension(const std::string& extension) {
  if (extension.empty()) return true;
  if (extension.size() < 2 || extension.size() > Helper::kMaximumExtensionLength + 1 ||
      extension[0] != '.') {
    return false;
  }
  return std::all_of(extension.begin() + 1, extension.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.byte();

  // The payload's image address.
  const std::string address = input.shortText();
  if (const auto url = Helper::imageURLFromPayloadValue(platform::Value(address))) {
    fuzz::fuzzCheck(*url == address, "the address is taken as it is");
    const std::string scheme = platform::text::asciiLowercased(url->substr(0, url->find(':')));
    fuzz::fuzzCheck(scheme == "http" || scheme == "https",
                    "only http and https addresses are fetched");
  }

  // The response and the extension it gives.
  platform::HTTPURLResponse response;
  response.url = (flags & 1) ? address : "http://127.0.0.1/" + input.shortText();
  response.statusCode = 200;
  if (flags & 2) response.mimeType = input.shortText();
  if (flags & 4) response.headers["Content-Disposition"] = input.shortText();
  const std::string suggested = Helper::suggestedFilenameForResponse(response);
  fuzz::fuzzCheck(!suggested.empty() && suggested.find('/') == std::string::npos,
                  "a suggested name is one name");
  const std::string extension = Helper::fileExtensionForResponse(response);
  fuzz::fuzzCheck(isPlainExtension(extension), "an extension names no path");

  // The downloaded bytes as the file the attachment is made from.
  const std::string bytes = input.rest();
  const std::filesystem::path file = folder() / ("image" + extension);
  std::filesystem::remove(file);
  fuzz::fuzzCheck(platform::writeFileAtomically(file, platform::Data::fromString(bytes)),
                  "the image file is written");
  platform::ErrorPtr error;
  const auto attachment = Helper::attachmentWithIdentifier("", file, &error);
  if (attachment) {
    fuzz::fuzzCheck(error == nullptr, "an attachment comes without an error");
    fuzz::fuzzCheck(attachment->file == file, "the attachment is the file");
    fuzz::fuzzCheck(bytes.size() <= Helper::kMaximumImageBytes, "an image within the bound");
    const std::string lower = platform::text::asciiLowercased(extension);
    const bool png = lower == ".png" && bytes.starts_with("\x89PNG\r\n\x1a\n");
    const bool jpeg = (lower == ".jpg" || lower == ".jpeg") && bytes.starts_with("\xff\xd8\xff");
    const bool gif =
        lower == ".gif" && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"));
    fuzz::fuzzCheck(png || jpeg || gif, "an image of the type its extension names");
  } else {
    fuzz::fuzzCheck(error && error->domain() == kZIRMessagingAttachmentErrorDomain,
                    "a refused file comes with the attachment error");
  }
  std::filesystem::remove(file);
  return 0;
}
