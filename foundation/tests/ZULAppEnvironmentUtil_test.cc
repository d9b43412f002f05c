/*
 * Tests the environment queries of ZULAppEnvironmentUtil as they answer on this Linux host. Each
 * test gets its own home and a bundle whose Info.plist it picks. Store-build facts, meaning
 * whether the executable is encrypted and the receipt URL, are injected through
 * setStoreBuildFactsForTesting and cleared again in TearDown. The sysctl-style lookups are checked
 * against uname and /proc/cpuinfo, and the /proc/cpuinfo parser is also fed crafted text. Logger
 * capping, device-model caching and version formatting are covered too.
 */
#include "foundation/ZULAppEnvironmentUtil.h"

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "platform/bundle.h"
#include "platform/plist.h"
#include "platform/process_info.h"
#include "platform/user_defaults.h"
#include "tests/support/temp_home.h"

namespace {

// Each test runs in its own home with a bundle whose Info.plist the test chooses.
class ZULAppEnvironmentUtilTest : public testing_support::TemporaryHomeTest {
 protected:
  // The injected facts are held by a static setter, so they outlive one test object; clearing them
  // here stops one test's store-build state from reaching the next.
  void TearDown() override { ZULAppEnvironmentUtil::setStoreBuildFactsForTesting(std::nullopt); }

  // home_ comes from TemporaryHomeTest; the bundle it installs is what the utility reads
  // Info.plist keys from.
  void useInfoPlist(const platform::Dictionary& info) { home_.useBundle(info); }
};

// With no facts injected, the utility reads the real facts of this host, and every store,
// simulator and extension query comes out false.
TEST_F(ZULAppEnvironmentUtilTest, ThisPlatformIsNeitherStoreBuildNorSimulatorNorExtension) {
  useInfoPlist({{"CFBundleIdentifier", "com.example.vilmo"}});
  EXPECT_FALSE(ZULAppEnvironmentUtil::isFromAppStore());
  EXPECT_FALSE(ZULAppEnvironmentUtil::isAppStoreReceiptSandbox());
  EXPECT_FALSE(ZULMainExecutableIsEncrypted());
  EXPECT_FALSE(ZULAppEnvironmentUtil::isSimulator());
  EXPECT_FALSE(ZULAppEnvironmentUtil::isAppExtension());
  EXPECT_TRUE(ZULAppEnvironmentUtil::isIOS7OrHigher());
  EXPECT_FALSE(ZULAppEnvironmentUtil::hasSwiftRuntime());
  EXPECT_EQ(ZULAppEnvironmentUtil::applePlatform(), "macos");
  EXPECT_EQ(ZULAppEnvironmentUtil::appleDevicePlatform(), "macos");
  EXPECT_EQ(ZULAppEnvironmentUtil::deploymentType(), "swiftpm");
}

TEST_F(ZULAppEnvironmentUtilTest, StoreBuildNeedsAnEncryptedExecutableAndNoSandboxReceipt) {
  const platform::Value absent;
  // The rows show the rule. A store build needs an encrypted executable and a receipt that is not
  // a sandbox one. A receipt counts as sandbox only when its last path component is exactly
  // "sandboxReceipt" and the plist switch is not a boolean false. For example, "check turned off"
  // is encrypted, has a sandbox receipt and a false switch, so sandbox is false and fromAppStore
  // is true.
  struct Case {
    const char* label;
    bool encrypted;
    std::optional<std::string> receipt;
    platform::Value receiptCheck;  // Info.plist "ZiruzadaAppStoreReceiptURLCheckEnabled"
    bool sandbox;
    bool fromAppStore;
  } const cases[] = {
      {"development build", false, "file:///app/receipts/receipt", absent, false, false},
      {"development build, sandbox receipt", false, "file:///app/receipts/sandboxReceipt", absent,
       true, false},
      {"store build", true, "file:///app/receipts/receipt", absent, false, true},
      {"store build without receipt", true, std::nullopt, absent, false, true},
      {"sandbox receipt", true, "file:///app/receipts/sandboxReceipt", absent, true, false},
      {"check turned off", true, "file:///app/receipts/sandboxReceipt", false, false, true},
      {"check turned on", true, "file:///app/receipts/sandboxReceipt", true, true, false},
      {"check as a string is ignored", true, "file:///app/receipts/sandboxReceipt", "NO", true,
       false},
      {"name must match exactly", true, "file:///app/receipts/SandboxReceipt", absent, false, true},
  };
  for (const Case& c : cases) {
    platform::Dictionary info{{"CFBundleIdentifier", "com.example.vilmo"}};
    // absent is a default-constructed, null Value; such rows leave the key out of Info.plist
    // entirely rather than storing a null.
    if (!c.receiptCheck.isNull())
      info.set("ZiruzadaAppStoreReceiptURLCheckEnabled", c.receiptCheck);
    useInfoPlist(info);
    // Set again on each pass, replacing the previous row's facts before both queries run.
    ZULAppEnvironmentUtil::setStoreBuildFactsForTesting(ZULStoreBuildFacts{c.encrypted, c.receipt});
    EXPECT_EQ(ZULAppEnvironmentUtil::isAppStoreReceiptSandbox(), c.sandbox) << c.label;
    EXPECT_EQ(ZULAppEnvironmentUtil::isFromAppStore(), c.fromAppStore) << c.label;
  }
}

// In a store build the logger tops out at notice and can only move to stricter levels. Debug
// forcing and setting Debug are both ignored. After dropping to warning, asking for notice again
// has no effect, and error then hides warning.
TEST_F(ZULAppEnvironmentUtilTest, StoreBuildCapsTheLoggerAtWarning) {
  useInfoPlist({{"CFBundleIdentifier", "com.example.vilmo"}});
  ZULAppEnvironmentUtil::setStoreBuildFactsForTesting(ZULStoreBuildFacts{true, std::nullopt});
  // The launch switch that turns debug output on elsewhere.
  platform::ProcessInfo::setArgumentsForTesting({"vilmo", "-ZIRDebugEnabled"});
  ZIRLoggerSetUpOnce();
  EXPECT_TRUE(ZULLoggerLevelPasses(ZULLoggerLevelNotice));
  EXPECT_FALSE(ZULLoggerLevelPasses(ZULLoggerLevelInfo));
  EXPECT_FALSE(ZULLoggerLevelPasses(ZULLoggerLevelDebug));

  ZULLoggerForceDebugLevel();
  ZULLoggerSetLevel(ZULLoggerLevelDebug);
  EXPECT_FALSE(ZULLoggerLevelPasses(ZULLoggerLevelDebug));

  ZULLoggerSetLevel(ZULLoggerLevelWarning);
  EXPECT_TRUE(ZULLoggerLevelPasses(ZULLoggerLevelWarning));
  EXPECT_FALSE(ZULLoggerLevelPasses(ZULLoggerLevelNotice));
  // Notice, once left, cannot be set again.
  ZULLoggerSetLevel(ZULLoggerLevelNotice);
  EXPECT_FALSE(ZULLoggerLevelPasses(ZULLoggerLevelNotice));
  ZULLoggerSetLevel(ZULLoggerLevelError);
  EXPECT_FALSE(ZULLoggerLevelPasses(ZULLoggerLevelWarning));
  EXPECT_TRUE(ZULLoggerLevelPasses(ZULLoggerLevelError));
}

// No facts are injected here, so the host counts as a non-store build, as the first test shows,
// and forcing debug lets debug messages pass.
TEST_F(ZULAppEnvironmentUtilTest, OutsideAStoreBuildDebugOutputCanBeSwitchedOn) {
  useInfoPlist({{"CFBundleIdentifier", "com.example.vilmo"}});
  ZULLoggerForceDebugLevel();
  EXPECT_TRUE(ZULLoggerLevelPasses(ZULLoggerLevelDebug));
}

// Dotted sysctl names are mapped onto Linux values; the expected ones come from uname so the test
// holds on any kernel.
TEST_F(ZULAppEnvironmentUtilTest, SysctlEntriesAreReadByTheirDottedNames) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(ZULAppEnvironmentUtil::getSysctlEntry("kernel.ostype"), "Linux");
  EXPECT_EQ(ZULAppEnvironmentUtil::getSysctlEntry("kernel.osrelease"), std::string(name.release));
  // The system's build, asked for by the name other systems give it.
  EXPECT_EQ(ZULAppEnvironmentUtil::getSysctlEntry("kern.osversion"), std::string(name.version));

  // Unknown names, a bare prefix, the empty name, and names with slashes or leading dots all give
  // nullopt, so a name is never read as a path.
  for (const char* unknown : {"no.such.entry", "kernel", "", "kernel/ostype", "..kernel.ostype/"}) {
    EXPECT_EQ(ZULAppEnvironmentUtil::getSysctlEntry(unknown), std::nullopt) << unknown;
  }
}

// hw.machine is compared with uname's machine field.
TEST_F(ZULAppEnvironmentUtilTest, MachineAndProcessorBrandAreReadByTheNamesOtherSystemsGive) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(ZULAppEnvironmentUtil::getSysctlEntry("hw.machine"), std::string(name.machine));

  // The processor's brand is the first "model name" line, where the machine has one.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::optional<std::string> modelName;
  for (std::string line; !modelName && std::getline(cpuinfo, line);) {
    // The value is taken after the first ": " on the first line that starts with "model name"; the
    // loop condition stops at the first match.
    if (line.starts_with("model name")) modelName = line.substr(line.find(": ") + 2);
  }
  const std::optional<std::string> brand =
      ZULAppEnvironmentUtil::getSysctlEntry("machdep.cpu.brand_string");
  // Only hosts whose cpuinfo has a model name line can be compared; on others the brand may come
  // from another field or be absent.
  if (modelName) {
    EXPECT_EQ(brand, modelName);
  }
  if (brand) {
    EXPECT_FALSE(brand->empty());
  }
}

// The rows pin the parser's rules. "model name" is preferred over Hardware, uarch and cpu, even
// when it comes later, and field names must match exactly. Only lines ending in a newline count.
// The value after the first colon is trimmed of surrounding spaces. The value is refused when it
// is empty, longer than kMaxFactLength, not valid UTF-8, or holds a control, NUL or
// carriage-return byte. A refused preferred field gives nullopt rather than falling back to a
// lower field.
TEST_F(ZULAppEnvironmentUtilTest, ProcessorBrandIsTheFirstPreferredFieldOfWholeLines) {
  // One byte past the bound and exactly at it, so the limit is shown to be inclusive.
  const std::string tooLong(ZULAppEnvironmentUtil::kMaxFactLength + 1, 'x');
  const std::string longest(ZULAppEnvironmentUtil::kMaxFactLength, 'x');
  struct Case {
    const char* label;
    std::string cpuinfo;
    std::optional<std::string> brand;
  } const cases[] = {
      {"x86",
       "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2599.998\n"
       "model name\t: Intel(R) Xeon(R) Processor \nflags\t: fpu\n\nprocessor\t: 1\n"
       "model name\t: Another One\n",
       "Intel(R) Xeon(R) Processor"},
      {"board", "processor\t: 0\nBogoMIPS\t: 38.40\n\nHardware\t: BCM2835\n", "BCM2835"},
      {"RISC-V", "processor\t: 0\nisa\t\t: rv64imafdc\nuarch\t\t: sifive,u74-mc\n",
       "sifive,u74-mc"},
      {"POWER", "processor\t: 0\ncpu\t\t: POWER9 (architected), altivec supported\n",
       "POWER9 (architected), altivec supported"},
      {"model name wins over an earlier field", "cpu\t: POWER9\nmodel name\t: Brand\n", "Brand"},
      {"\"cpu MHz\" is not \"cpu\"", "cpu MHz\t\t: 2599.998\ncpu family\t: 6\n", std::nullopt},
      {"no processor field", "processor\t: 0\nBogoMIPS\t: 38.40\n", std::nullopt},
      {"last line cut by the bound", "processor\t: 0\nmodel name\t: Intel(R) Xe", std::nullopt},
      {"value with a colon", "model name\t: Brand: Model\n", "Brand: Model"},
      {"empty value", "model name\t:   \n", std::nullopt},
      {"control byte", "model name\t: Bra\x1bnd\n", std::nullopt},
      {"NUL byte", std::string("model name\t: Bra\0nd\n", 20), std::nullopt},
      {"carriage return", "model name\t: Brand\r\n", std::nullopt},
      {"invalid UTF-8", "model name\t: Bra\xffnd\n", std::nullopt},
      {"UTF-8 text", "model name\t: Prozessor \xc2\xae\n", "Prozessor \xc2\xae"},
      {"longest", "model name\t: " + longest + "\n", longest},
      {"too long", "model name\t: " + tooLong + "\n", std::nullopt},
      {"junk in the preferred field", "Hardware\t: Board\nmodel name\t: \x01\n", std::nullopt},
      {"no colon", "model name Brand\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZULAppEnvironmentUtil::cpuBrandFromCPUInfo(c.cpuinfo), c.brand) << c.label;
  }
}

// deviceSimulatorModel is the hw.model entry as is, and deviceModel is that entry or, when it is
// absent, the process's machine name.
TEST_F(ZULAppEnvironmentUtilTest, DeviceModelFallsBackToTheMachineName) {
  const std::optional<std::string> model = ZULAppEnvironmentUtil::getSysctlEntry("hw.model");
  EXPECT_EQ(ZULAppEnvironmentUtil::deviceSimulatorModel(), model);
  const std::string& device = ZULAppEnvironmentUtil::deviceModel();
  EXPECT_EQ(device, model.value_or(platform::ProcessInfo::processInfo().machine()));
  EXPECT_FALSE(device.empty());
  // Two calls return the same address, so deviceModel hands out a reference to one stored string,
  // not a fresh copy.
  EXPECT_EQ(&ZULAppEnvironmentUtil::deviceModel(), &device);  // computed once
}

// Only a zero patch is dropped; a zero minor stays. So {13, 0, 1} gives "13.0.1" and {14, 0, 0}
// gives "14.0".
TEST_F(ZULAppEnvironmentUtilTest, SystemVersionDropsAZeroPatch) {
  struct Case {
    platform::OperatingSystemVersion version;
    const char* text;
  } const cases[] = {
      {{14, 0, 0}, "14.0"}, {{13, 6, 7}, "13.6.7"}, {{13, 0, 1}, "13.0.1"},
      {{6, 18, 0}, "6.18"}, {{0, 0, 0}, "0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZULAppEnvironmentUtil::systemVersion(c.version), c.text);
  }
  // The no-argument form formats the version ProcessInfo reports, by the same rule.
  EXPECT_EQ(ZULAppEnvironmentUtil::systemVersion(),
            ZULAppEnvironmentUtil::systemVersion(
                platform::ProcessInfo::processInfo().operatingSystemVersion()));
}

}  // namespace
