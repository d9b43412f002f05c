// Hex encoding, the digests as hex text, the walk over a data object, and the SDK and host texts.
#include "crash/capture/ZIRCRSByteUtility.h"

#include <sys/utsname.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/data.h"
#include "platform/process_info.h"

namespace zircrs_byte_utility_test {

// A single byte becomes exactly two lower-case digits with no terminator, so the third 'x'
// survives: 0xAB gives "ab" and leaves "abx".
TEST(ZIRCRSByteUtilityTest, HexEncodesLowerCaseAndZeroesTheWholeOutputFirst) {
  char pair[3] = {'x', 'x', 'x'};
  ZIRCRSHexEncodeByte(0xAB, pair);
  EXPECT_EQ(std::string(pair, 3), "abx");
  // A null output must simply be ignored, with no write and no crash.
  ZIRCRSHexEncodeByte(0x0F, nullptr);

  // Two bytes need 2*2+1 = 5 output bytes: four digits and a terminating zero.
  const std::uint8_t bytes[] = {0x00, 0xAB};
  char output[5];
  std::memset(output, 'x', sizeof output);
  ZIRCRSHexEncodeBytes(bytes, 2, output);
  EXPECT_EQ(std::string(output, sizeof output), std::string("00ab\0", 5));
  std::memset(output, 'x', sizeof output);
  // With null input the whole 5-byte output is still zeroed first, so all five 'x' bytes become
  // '\0' and no digits are written.
  ZIRCRSHexEncodeBytes(nullptr, 2, output);
  EXPECT_EQ(std::string(output, sizeof output), std::string(5, '\0'));

  EXPECT_EQ(ZIRCRSHexStringFromData(platform::Data(bytes, 2)), "00ab");
  // Empty data gives an empty text, not a lone terminator.
  EXPECT_EQ(ZIRCRSHexStringFromData(platform::Data()), "");
  std::vector<std::uint8_t> all;
  std::string allDigits;
  // Each byte value 0..255 is checked against snprintf's "%02x", for example 10 against "0a" and
  // 255 against "ff", so both leading zeros and lower case are covered.
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<std::uint8_t>(i));
    char two[3];
    std::snprintf(two, sizeof two, "%02x", i);
    allDigits += two;
  }
  EXPECT_EQ(ZIRCRSHexStringFromData(platform::Data(all)), allDigits);
}

// The standard vectors of FIPS 180-4: "abc" and the 448-bit two-block message.
TEST(ZIRCRSByteUtilityTest, DigestsAreTheStandardOnesInLowerCaseHex) {
  const std::string abc = "abc";
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    std::string message;
    std::string sha1;
    std::string sha256;
  };
  for (const Case& c : std::vector<Case>{
           {abc, "a9993e364706816aba3e25717850c26c9cd0d89d",
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
       }) {
    // The same digest must come from raw bytes and from a data object holding the same bytes.
    const platform::Data data = platform::Data::fromString(c.message);
    EXPECT_EQ(ZIRCRSSHA1HexFromBytes(c.message.data(), c.message.size()), c.sha1);
    EXPECT_EQ(ZIRCRSSHA1HexFromData(data), c.sha1);
    EXPECT_EQ(ZIRCRSSHA256HexFromBytes(c.message.data(), c.message.size()), c.sha256);
    EXPECT_EQ(ZIRCRSSHA256HexFromData(data), c.sha256);
  }
}

TEST(ZIRCRSByteUtilityTest, AContiguousDataObjectIsWalkedInOneCall) {
  const platform::Data data = platform::Data::fromString("contiguous");
  int calls = 0;
  // A contiguous object must give exactly one callback covering bytes [0, length) at the object's
  // own pointer.
  ZIRCRSEnumerateDataRanges(data,
                            [&](const std::uint8_t* bytes, ZIRCRSByteRange range, bool* stop) {
                              ++calls;
                              EXPECT_EQ(bytes, data.bytes());
                              EXPECT_EQ(range.location, 0u);
                              EXPECT_EQ(range.length, data.length());
                              // The stop flag must be supplied and start false, so a callback can
                              // end the walk by setting it.
                              ASSERT_NE(stop, nullptr);
                              EXPECT_FALSE(*stop);
                            });
  EXPECT_EQ(calls, 1);
}

TEST(ZIRCRSByteUtilityTest, DescribesTheSDKAndTheHost) {
  EXPECT_EQ(ZIRCRSSDKVersion(), "10.27.0");
  EXPECT_EQ(ZIRCRSSDKProductVersion(), "Zaruvika macOS SDK/10.27.0");

  // The expected text is built from the platform's version triple, so the test holds on any host.
  const platform::OperatingSystemVersion version =
      platform::ProcessInfo::processInfo().operatingSystemVersion();
  // The patch number is always included: major 14, minor 2, patch 0 must read "14.2.0", not
  // "14.2".
  EXPECT_EQ(ZIRCRSHostOSDisplayVersion(), std::to_string(version.majorVersion) + "." +
                                              std::to_string(version.minorVersion) + "." +
                                              std::to_string(version.patchVersion));

  // The build is the kernel's build stamp, never an empty text.
  utsname name{};
  ASSERT_EQ(::uname(&name), 0);
  // The build text is compared as an optional holding uname's version field, so an absent value
  // fails the test.
  EXPECT_EQ(ZIRCRSHostOSBuildVersion(), std::optional<std::string>(name.version));
}

}  // namespace zircrs_byte_utility_test
