/*
 * Answers how the running app was installed and packaged: whether the receipt URL ends in a
 * sandbox receipt, whether the bundle path is an app extension, and whether the main executable's
 * header marks it encrypted. Most questions split into an entry point that gathers values from the
 * main bundle, its Info.plist and the loaded images, and a static decision over given values, so
 * the decisions can be driven with made-up inputs. isFAS combines these: installFacts gathers the
 * facts and isFASWithFacts weighs them in a fixed order. The encryption answer is worked out once
 * per process and kept.
 */
#include "analytics/data/identity/APMAEU.h"

#include <link.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/store_kit.h"

namespace {

constexpr const char* kReceiptURLCheckEnabledKey = "ZiruzadaAppStoreReceiptURLCheckEnabled";
constexpr std::uint32_t kHeaderMagic32 = 0xfeedface;
constexpr std::uint32_t kHeaderMagic64 = 0xfeedfacf;
constexpr std::uint32_t kFileTypeExecutable = 2;
constexpr std::uint32_t kEncryptionInfo32 = 0x21;
constexpr std::uint32_t kEncryptionInfo64 = 0x2C;
constexpr std::size_t kHeaderSize32 = 28;
constexpr std::size_t kHeaderSize64 = 32;
// Each load command starts with a command word and a size word, 4 bytes each.
constexpr std::size_t kLoadCommandSize = 8;
// cmd, cmdsize, cryptoff, cryptsize, cryptid.
constexpr std::size_t kCryptIDOffset = 16;

// memcpy reads the word without alignment demands, in host byte order. There is no bounds check
// here, so callers must keep offset + 4 within the bytes.
std::uint32_t wordAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t word;
  std::memcpy(&word, bytes.data() + offset, sizeof word);
  return word;
}

// The header bytes of each image loaded in the process: the start of the segment mapped from
// the file's first byte, bounded by that segment's size.
std::vector<std::span<const std::uint8_t>> loadedImageHeaders() {
  std::vector<std::span<const std::uint8_t>> images;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::vector<std::span<const std::uint8_t>>*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          // The loaded segment that starts at file offset 0 holds the file's header bytes, and its
          // file size bounds every later read. The break keeps one span per image, and an image
          // without such a segment adds nothing.
          if (header.p_type == PT_LOAD && header.p_offset == 0 && header.p_filesz > 0) {
            out->emplace_back(
                reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + header.p_vaddr),
                header.p_filesz);
            break;
          }
        }
        // Returning 0 keeps dl_iterate_phdr going over every loaded object.
        return 0;
      },
      &images);
  return images;
}

}  // namespace

std::optional<std::string> APMAEU::appStoreRURL() {
  return appStoreRURLWithInfoDictionary(platform::Bundle::main().infoDictionary(),
                                        platform::appStoreReceiptURL());
}

std::optional<std::string>
APMAEU::appStoreRURLWithInfoDictionary(const platform::Dictionary& info,
                                       const std::optional<std::string>& receiptURL) {
  const platform::Value* enabled = info.find(kReceiptURLCheckEnabledKey);
  // Only a number that reads false turns the receipt lookup off. A missing key, or a value of
  // another type, leaves it on.
  if (enabled != nullptr && enabled->isNumber() && !enabled->boolValue()) {
    return std::nullopt;
  }
  return receiptURL;
}

bool APMAEU::isSandboxReceiptURL(const std::optional<std::string>& receiptURL) {
  if (!receiptURL) return false;
  std::string_view path = *receiptURL;
  path = path.substr(0, path.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "sandboxReceipt";
}

bool APMAEU::isASRS() { return isSandboxReceiptURL(appStoreRURL()); }

bool APMAEU::isAppExtensionPath(const std::string& bundlePath) {
  std::string_view path = bundlePath;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are dropped first, so "/x/Share.appex/" counts as an extension, while
  // "/x/Share.APPEX" does not.
  return path.ends_with(".appex");
}

bool APMAEU::isAEX() { return isAppExtensionPath(platform::Bundle::main().bundlePath().string()); }

std::string APMAEU::deviceModel() { return ZULAppEnvironmentUtil::deviceModel(); }

std::string APMAEU::systemVersion() { return ZULAppEnvironmentUtil::systemVersion(); }

std::optional<bool> APMAEU::executableHeaderEncryption(std::span<const std::uint8_t> header) {
  // The 32-bit minimum is tested first, because the magic and file-type words must be readable
  // before the width is known.
  if (header.size() < kHeaderSize32) return std::nullopt;
  const std::uint32_t magic = wordAt(header, 0);
  if (magic != kHeaderMagic32 && magic != kHeaderMagic64) return std::nullopt;
  const bool wide = magic == kHeaderMagic64;
  if (wordAt(header, 12) != kFileTypeExecutable) return std::nullopt;
  const std::size_t headerSize = wide ? kHeaderSize64 : kHeaderSize32;
  // A wide header that is cut short has already matched as an executable, so it answers false
  // rather than no value.
  if (header.size() < headerSize) return false;
  const std::uint32_t commandCount = wordAt(header, 16);
  const std::uint32_t encryptionCommand = wide ? kEncryptionInfo64 : kEncryptionInfo32;
  // Each command is at least its own 8-byte header long, so the walk ends within the bytes
  // whatever the count says.
  std::size_t offset = headerSize;
  for (std::uint32_t i = 0; i < commandCount; ++i) {
    // offset starts at headerSize, which was checked against the size, and grows only by a
    // commandSize bounded by the bytes left. It never exceeds the size, so this subtraction cannot
    // wrap.
    if (header.size() - offset < kLoadCommandSize) return false;
    const std::uint32_t command = wordAt(header, offset);
    const std::uint32_t commandSize = wordAt(header, offset + 4);
    if (commandSize < kLoadCommandSize || commandSize > header.size() - offset) return false;
    if (command == encryptionCommand) {
      if (commandSize < kCryptIDOffset + 4) return false;
      // The first command of the matching width decides. Encryption commands of the other width
      // are skipped.
      return wordAt(header, offset + kCryptIDOffset) != 0;
    }
    offset += commandSize;
  }
  return false;
}

bool APMAEU::isFirstExecutableEncrypted(const std::vector<std::span<const std::uint8_t>>& images) {
  for (const auto& image : images) {
    // Images that are not recognised as executable headers are skipped. The first recognised image
    // decides, even when its answer is false.
    if (const std::optional<bool> encrypted = executableHeaderEncryption(image)) return *encrypted;
  }
  return false;
}

bool APMAEU::isMainExecutableEncrypted() {
  static platform::Once once;
  static bool encrypted = false;
  once.call([] { encrypted = isFirstExecutableEncrypted(loadedImageHeaders()); });
  return encrypted;
}

bool APMAEU::isFASWithFacts(const InstallFacts& facts) {
  // The checks run in order: the first two facts rule it out whatever else holds, and SC_Info
  // alone is enough. Otherwise the executable must be encrypted and there must be no embedded
  // provisioning resource. For example, encrypted with an embedded provision gives false.
  if (facts.isNOD || facts.isASRS) return false;
  if (facts.hasSCInfo) return true;
  if (!facts.executableEncrypted) return false;
  return !facts.hasEmbeddedProvision;
}

APMAEU::InstallFacts APMAEU::installFacts(const std::optional<std::string>& receiptURL) {
  const platform::Bundle& bundle = platform::Bundle::main();
  InstallFacts facts;
  facts.isNOD = isNOD();
  facts.isASRS = isSandboxReceiptURL(receiptURL);
  std::error_code error;
  // The error_code overload makes a filesystem failure read as absent instead of throwing.
  facts.hasSCInfo = std::filesystem::exists(bundle.bundlePath() / "SC_Info", error);
  facts.executableEncrypted = isMainExecutableEncrypted();
  facts.hasEmbeddedProvision = bundle.pathForResource("embedded", "mobileprovision").has_value();
  return facts;
}

bool APMAEU::isFAS() { return isFASWithFacts(installFacts(appStoreRURL())); }
