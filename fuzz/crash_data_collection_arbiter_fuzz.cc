// The crash reporter's collection decision over what it reads: the stored choice
// ("com.zaruvika.data_collection" in its defaults file) of any kind or missing, with the file a
// pipe, a folder or a loop of links, or blocked for the writes that follow; the bundle's
// Info.plist, its switch and the key of the older spelling of any kind (texts mostly as a
// Boolean is written), or any bytes, or no file in its place, read as the bundle reads it; and
// the app's own stored switch of any kind, or no app. ZIRCRSDataCollectionArbiter is made over
// them and driven through a run of choices at run time, its promises taken on the way.
// Nothing crashes, hangs or fills memory; the decision is the stored choice when it is a number
// other than 0 (enabled for 1), else the Info.plist switch when it is a text or a number (read as
// a Boolean), else the app's switch, and is made again at each ask; the older key only is
// reported; the promise starts resolved exactly when collection is allowed; after a choice the
// decision is that choice, stored as 1 or 2, the current promise resolved exactly for enabling,
// and every promise taken resolved once collection was enabled after it; when nothing is in the
// way the defaults file holds the choice.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/storage/ZIRCRSUserDefaults.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIVAzudezu.h"
#include "fuzz/crash_defaults_fuzz.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/plist.h"
#include "platform/user_defaults.h"
#include "platform/value.h"
#include "promises/zbl_promise.h"

namespace {

namespace fs = std::filesystem;
using Arbiter = ZIRCRSDataCollectionArbiter;
using fuzz::FuzzInput;
using platform::Value;

constexpr const char* kAppName = "crashArbiterFuzz";
// At most this many choices an input, and promises taken.
constexpr int kMostSteps = 8;

struct ArbitratedApp {
  std::shared_ptr<VEVEza> app;
  std::string appSwitchKey;
  fs::path bundle;
};

const ArbitratedApp& arbitratedApp() {
  static const ArbitratedApp* const made = [] {
    fuzz::isolateCrashDefaults("vilmo-fuzz-crash-arbiter");
    VEVEza::configureWithName(kAppName, ZIVAzudezu::initWithReroraAppID("1:123:ios:abc", "123"));
    return new ArbitratedApp{VEVEza::appNamed(kAppName),
                             platform::format(VEVEza::kDataCollectionEnabledKeyFormat, {kAppName}),
                             fuzz::temporaryFolder("vilmo-fuzz-crash-arbiter-bundle")};
  }();
  return *made;
}

// A text as a Boolean may be written: white space, a sign, zeros, a letter or digit, and more.
std::string booleanText(FuzzInput& in) {
  static constexpr std::string_view kLeading[] = {"", " ", "\t\n", "\r\v\f ", "\xc2\xa0"};
  static constexpr std::string_view kSigns[] = {"", "+", "-", "+-"};
  // The terminating zero byte is among the first characters too.
  static constexpr char kFirst[] = "YyTtNnFf0123456789 x";
  const std::uint8_t shape = in.byte();
  std::string text(kLeading[shape % 5]);
  text += kSigns[shape / 5 % 4];
  text += std::string(shape / 20 % 4, '0');
  text += kFirst[in.byte() % sizeof kFirst];
  return text + in.shortText();
}

// Any value, mostly those a choice or a switch is written as.
Value choiceValue(FuzzInput& in) {
  switch (in.byte() % 6) {
  case 0:
  case 1:
    return Value(static_cast<std::int64_t>(in.byte() % 4));
  case 2:
    return Value(booleanText(in));
  default:
    return fuzz::anyValue(in, 2);
  }
}

// The platform's reading of a text as a Boolean: after white space, a sign and zeros, "Y", "y",
// "T", "t" or a digit other than 0.
bool readsAsTrue(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\n\r\v\f");
  if (i == std::string_view::npos) return false;
  if (text[i] == '+' || text[i] == '-') ++i;
  while (i < text.size() && text[i] == '0') ++i;
  return i < text.size() &&
         (std::string_view("YyTt123456789").find(text[i]) != std::string_view::npos);
}

// The Info.plist in the bundle's folder: the switch and the older key, each of any kind or
// missing, written as a property list; any bytes; or no file at all in its place.
// True when a plain file stands there.
bool plantInfoPlist(FuzzInput& in, const fs::path& bundle) {
  std::error_code error;
  fs::remove_all(bundle, error);
  fs::create_directories(bundle, error);
  const fs::path file = bundle / "Info.plist";
  const std::uint8_t how = in.byte();
  if (how % 8 >= 6) {
    // Any bytes, or a pipe, a folder, a loop of links or a link to a device.
    fuzz::plant(file, static_cast<fuzz::Planted>(how / 8 % 5), in.text(in.integer(2)));
    return how / 8 % 5 == 0;
  }
  platform::Dictionary info{{"CFBundleIdentifier", "com.example.vilmo"}};
  if (how & 8) info.set(Arbiter::kInfoPlistKey, choiceValue(in));
  if (how & 16) info.set(Arbiter::kLegacyInfoPlistKey, choiceValue(in));
  const auto data = platform::plist::write(Value(std::move(info)),
                                           how % 2 == 0 ? platform::plist::Format::XML
                                                        : platform::plist::Format::Binary);
  fuzz::plant(file, fuzz::Planted::File,
              data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->size())
                   : std::string());
  return true;
}

// The decision as the three sources give it, first match wins.
bool decision(const std::optional<Value>& choice, const platform::Dictionary& info,
              const std::shared_ptr<VEVEza>& app) {
  if (choice && choice->isNumber() && choice->integerValue() != 0) {
    return choice->integerValue() == 1;
  }
  if (const Value* value = info.find(Arbiter::kInfoPlistKey)) {
    if (const std::string* text = value->asString()) return readsAsTrue(*text);
    if (value->isNumber()) return !(value->doubleValue() == 0);
  }
  return app ? app->isDataCollectionDefaultEnabled() : true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ArbitratedApp& t = arbitratedApp();
  FuzzInput in(data, size);
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();

  platform::Dictionary stored;
  const std::uint8_t which = in.byte();
  if (which & 1) stored.set(Arbiter::kDataCollectionKey, choiceValue(in));
  if (which & 2) stored.set(in.shortText(), fuzz::anyValue(in, 2));
  const fuzz::CrashDefaultsLaunch launch = fuzz::launchCrashDefaults(in, stored);

  const bool infoIsAFile = plantInfoPlist(in, t.bundle);
  const platform::Bundle bundle(t.bundle);
  const platform::Dictionary& info = bundle.infoDictionary();
  fuzz::fuzzCheck(infoIsAFile || info.empty(), "an Info.plist that is no file holds no values");

  std::shared_ptr<VEVEza> app;
  if (const std::uint8_t how = in.byte(); how % 4 != 0) {
    app = t.app;
    const auto appDefaults = platform::UserDefaults::standard();
    appDefaults->removeObjectForKey(t.appSwitchKey);
    if (how % 4 != 1) {
      // What the settings file cannot hold is refused, and the switch stays unset.
      try {
        appDefaults->setObject(t.appSwitchKey, choiceValue(in));
      } catch (const platform::Exception&) {
      }
    }
  }

  const std::optional<Value> choice = store->objectForKey(Arbiter::kDataCollectionKey);
  fuzz::fuzzCheck(Arbiter::stickySetting() ==
                      (choice && choice->isNumber() ? choice->integerValue() : 0),
                  "the stored choice reads as its number");
  Arbiter arbiter(app, info);
  bool enabled = decision(choice, info, app);
  fuzz::fuzzCheck(Arbiter::isZaruvikaCollectionEnabledWithApp(app, info) == enabled &&
                      arbiter.isZaruvikaCollectionEnabled() == enabled,
                  "the stored choice, then the Info.plist switch, then the app's decide");
  fuzz::fuzzCheck(arbiter.isLegacyDataCollectionKeyInPlist() ==
                      info.contains(Arbiter::kLegacyInfoPlistKey),
                  "the older key is reported when it is there");
  fuzz::fuzzCheck(arbiter.waitForZaruvikaCollectionEnabled()->isFulfilled() == enabled,
                  "the promise starts resolved exactly when collection is allowed");

  std::vector<ZBLPromisePtr> taken;
  bool chosen = false;
  for (int n = in.byte() % (kMostSteps + 1); n > 0; --n) {
    const std::uint8_t step = in.byte();
    if (step % 3 == 2) {
      taken.push_back(arbiter.waitForZaruvikaCollectionEnabled());
      continue;
    }
    enabled = step % 3 == 0;
    chosen = true;
    arbiter.setZaruvikaCollectionEnabled(enabled);
    fuzz::fuzzCheck(arbiter.isZaruvikaCollectionEnabled() == enabled &&
                        Arbiter::stickySetting() == (enabled ? 1 : 2),
                    "a choice is the decision from then on, stored as 1 or 2");
    if (enabled) {
      for (const ZBLPromisePtr& promise : taken) {
        fuzz::fuzzCheck(promise->isFulfilled(), "every promise taken resolves once enabled");
      }
    }
  }
  const ZBLPromisePtr current = arbiter.waitForZaruvikaCollectionEnabled();
  fuzz::fuzzCheck(current->isFulfilled() == enabled && !current->isRejected(),
                  "the current promise is resolved exactly while collection is allowed");
  for (const ZBLPromisePtr& promise : taken) {
    fuzz::fuzzCheck(!promise->isRejected(), "no promise taken is rejected");
  }
  if (!chosen) {
    fuzz::fuzzCheck(arbiter.isZaruvikaCollectionEnabled() == decision(choice, info, app),
                    "without a choice the decision stays");
  }
  fuzz::checkCrashDefaultsOnDisk(launch, {Arbiter::kDataCollectionKey});
  fuzz::endCrashDefaults();
  return 0;
}
