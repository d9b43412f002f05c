/*
 * Checks APMAEU's encryption and install decisions on fixed inputs. HeaderBuilder assembles image
 * headers word by word in host byte order, each command carrying a crypt ID, so cases can bend
 * sizes and counts; executableHeaderEncryption answers true, false, or none for an image it does
 * not judge. The other tests run dictionaries, receipt URLs, install facts and paths through
 * tables, naming each case in failure output. One test changes the process-wide receipt URL and
 * sets it back to none at its end.
 */
#include "analytics/data/identity/APMAEU.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/store_kit.h"

namespace {

using platform::Value;

// Builds an image header: magic, file type and load commands of (command, size, crypt id).
class HeaderBuilder {
 public:
  // Only the 64-bit magic gets the extra trailing header word: 32 header bytes against 28.
  HeaderBuilder(std::uint32_t magic, std::uint32_t fileType) : wide_(magic == 0xfeedfacf) {
    put(magic);
    put(7);  // CPU type
    put(3);  // CPU subtype
    put(fileType);
    put(0);  // command count, set by build()
    put(0);  // size of commands
    put(0);  // flags
    if (wide_) put(0);
  }
  // An encryption-info command (or any other) of 20 bytes plus padding.
  HeaderBuilder& command(std::uint32_t cmd, std::uint32_t cryptID, std::uint32_t size = 24) {
    const std::size_t start = bytes_.size();
    put(cmd);
    put(size);
    put(0x4000);  // crypt offset
    put(0x1000);  // crypt size
    put(cryptID);
    while (bytes_.size() - start < size) bytes_.push_back(0);
    ++count_;
    return *this;
  }
  // Lets a case declare a command count that differs from the commands written.
  HeaderBuilder& countOverride(std::uint32_t count) {
    countOverride_ = count;
    return *this;
  }
  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> bytes = bytes_;
    const std::uint32_t count = countOverride_.value_or(count_);
    // The count word sits at byte 16, after magic, CPU type, CPU subtype and file type.
    std::memcpy(bytes.data() + 16, &count, 4);
    return bytes;
  }

 private:
  void put(std::uint32_t word) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&word);
    bytes_.insert(bytes_.end(), p, p + 4);
  }

  bool wide_;
  std::vector<std::uint8_t> bytes_;
  std::uint32_t count_ = 0;
  std::optional<std::uint32_t> countOverride_;
};

// Cuts bytes off the end, leaving a command shorter than it declares.
std::vector<std::uint8_t> withoutLast(std::vector<std::uint8_t> bytes, std::size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

constexpr std::uint32_t k32 = 0xfeedface;
constexpr std::uint32_t k64 = 0xfeedfacf;

TEST(APMAEUTest, ExecutableHeaderEncryption) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> header;
    // None marks an image that is not judged at all: here a library, bytes of another format, or
    // too few bytes.
    std::optional<bool> encrypted;
  } cases[] = {
      {"64-bit, encrypted", HeaderBuilder(k64, 2).command(0x19, 0).command(0x2C, 1).build(), true},
      {"64-bit, crypt id 0", HeaderBuilder(k64, 2).command(0x2C, 0).build(), false},
      {"64-bit with only a 32-bit command", HeaderBuilder(k64, 2).command(0x21, 1).build(), false},
      {"32-bit, encrypted", HeaderBuilder(k32, 2).command(0x21, 1).build(), true},
      {"32-bit with a 64-bit command", HeaderBuilder(k32, 2).command(0x2C, 1).build(), false},
      {"first command decides", HeaderBuilder(k64, 2).command(0x2C, 0).command(0x2C, 1).build(),
       false},
      {"no commands", HeaderBuilder(k64, 2).build(), false},
      {"a library", HeaderBuilder(k64, 6).command(0x2C, 1).build(), std::nullopt},
      {"not a header",
       {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0,
        0,    0,   2,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       std::nullopt},
      {"too short", {0xcf, 0xfa, 0xed, 0xfe}, std::nullopt},
      {"count beyond the bytes",
       HeaderBuilder(k64, 2).command(0x19, 0).countOverride(1000000).build(), false},
      {"zero-sized command", HeaderBuilder(k64, 2).command(0x19, 0, 0).countOverride(5).build(),
       false},
      {"command past the end",
       withoutLast(HeaderBuilder(k64, 2).command(0x2C, 1, 4096).build(), 4000), false},
      {"encryption command too short", HeaderBuilder(k64, 2).command(0x2C, 1, 16).build(), false},
  };
  for (const Case& c : cases) {
    // In "command past the end" the image is 32 + 4096 = 4128 bytes, cut to 128, so the command
    // declaring 4096 has only 96; like a count of 1000000 or a zero-sized command, this ends the
    // scan with false rather than none.
    EXPECT_EQ(APMAEU::executableHeaderEncryption(c.header), c.encrypted) << c.name;
  }
}

TEST(APMAEUTest, FirstExecutableImageDecides) {
  // Libraries are passed over: the first image after them decides, and a list with no such image,
  // or no images, gives false.
  const auto library = HeaderBuilder(k64, 6).command(0x2C, 0).build();
  const auto encrypted = HeaderBuilder(k64, 2).command(0x2C, 1).build();
  const auto plain = HeaderBuilder(k64, 2).build();
  using Images = std::vector<std::span<const std::uint8_t>>;
  EXPECT_TRUE(APMAEU::isFirstExecutableEncrypted(Images{library, encrypted, plain}));
  EXPECT_FALSE(APMAEU::isFirstExecutableEncrypted(Images{library, plain, encrypted}));
  EXPECT_FALSE(APMAEU::isFirstExecutableEncrypted(Images{library}));
  EXPECT_FALSE(APMAEU::isFirstExecutableEncrypted(Images{}));
  // This process's images are all of another format.
  EXPECT_FALSE(APMAEU::isMainExecutableEncrypted());
}

TEST(APMAEUTest, ReceiptURLAndItsCheck) {
  const std::optional<std::string> receipt = "file:///app/StoreKit/receipt";
  struct Case {
    const char* name;
    platform::Dictionary info;
    bool passes;
  } cases[] = {
      {"no key", {}, true},
      {"NO as a Boolean", {{"ZiruzadaAppStoreReceiptURLCheckEnabled", Value(false)}}, false},
      {"NO as a number", {{"ZiruzadaAppStoreReceiptURLCheckEnabled", Value(0)}}, false},
      {"YES", {{"ZiruzadaAppStoreReceiptURLCheckEnabled", Value(true)}}, true},
      {"a string NO", {{"ZiruzadaAppStoreReceiptURLCheckEnabled", Value("NO")}}, true},
  };
  // Only a false Boolean or a number 0 under the key withholds the URL; a missing key, true, or
  // the string "NO" passes it through, and with neither receipt nor key the answer is none.
  for (const Case& c : cases) {
    EXPECT_EQ(APMAEU::appStoreRURLWithInfoDictionary(c.info, receipt),
              c.passes ? receipt : std::nullopt)
        << c.name;
  }
  EXPECT_EQ(APMAEU::appStoreRURLWithInfoDictionary({}, std::nullopt), std::nullopt);
}

TEST(APMAEUTest, SandboxReceipt) {
  struct Case {
    std::optional<std::string> url;
    bool sandbox;
  } cases[] = {
      {"file:///app/StoreKit/sandboxReceipt", true},
      {"file:///app/StoreKit/sandboxReceipt/", true},
      {"sandboxReceipt", true},
      {"file:///app/StoreKit/receipt", false},
      {"file:///app/StoreKit/sandboxReceipt2", false},
      {"file:///app/sandboxReceipt/receipt", false},
      {std::nullopt, false},
  };
  // Only a last path component of exactly sandboxReceipt counts, a trailing slash allowed; the
  // same name earlier in the path, or with a suffix, does not.
  for (const Case& c : cases) {
    EXPECT_EQ(APMAEU::isSandboxReceiptURL(c.url), c.sandbox) << c.url.value_or("none");
  }
}

TEST(APMAEUTest, ReceiptLocationComesFromTheStore) {
  // Assumes no receipt URL was set before; the final reset keeps later tests from seeing this
  // one's.
  EXPECT_EQ(APMAEU::appStoreRURL(), std::nullopt);
  platform::setAppStoreReceiptURL("/app/StoreKit/sandboxReceipt");
  EXPECT_EQ(APMAEU::appStoreRURL(), "/app/StoreKit/sandboxReceipt");
  EXPECT_TRUE(APMAEU::isASRS());
  platform::setAppStoreReceiptURL(std::nullopt);
  EXPECT_FALSE(APMAEU::isASRS());
}

TEST(APMAEUTest, InstalledFromTheStore) {
  using Facts = APMAEU::InstallFacts;
  struct Case {
    const char* name;
    Facts facts;
    bool fromStore;
  } cases[] = {
      {"nothing", {}, false},
      {"SC_Info", {.hasSCInfo = true}, true},
      {"sandbox receipt beats SC_Info", {.isASRS = true, .hasSCInfo = true}, false},
      {"NOD beats SC_Info", {.isNOD = true, .hasSCInfo = true}, false},
      {"encrypted", {.executableEncrypted = true}, true},
      {"encrypted with a provision",
       {.executableEncrypted = true, .hasEmbeddedProvision = true},
       false},
      {"SC_Info with a provision", {.hasSCInfo = true, .hasEmbeddedProvision = true}, true},
      {"provision only", {.hasEmbeddedProvision = true}, false},
  };
  // Per these cases, isASRS or isNOD rules out the store even with SC_Info; SC_Info suffices even
  // with an embedded provision, while encryption suffices only without one.
  for (const Case& c : cases) {
    EXPECT_EQ(APMAEU::isFASWithFacts(c.facts), c.fromStore) << c.name;
  }
  EXPECT_FALSE(APMAEU::isNOD());
}

TEST(APMAEUTest, AppExtensionPath) {
  struct Case {
    const char* path;
    bool extension;
  } cases[] = {{"/Apps/Share.appex", true},
               {"/Apps/Share.appex/", true},
               {"/Apps/Vilmo.app", false},
               {"/Apps/appex", false},
               {"", false}};
  // A last component ending in .appex counts, trailing slash allowed; a bare component named
  // appex, or an empty path, does not.
  for (const Case& c : cases) EXPECT_EQ(APMAEU::isAppExtensionPath(c.path), c.extension) << c.path;
}

}  // namespace
