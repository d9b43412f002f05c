// What the messaging facade takes in from outside at run time: a notification's user information
// of any shape (any keys and values, nested; a message identifier of any kind and length),
// handed to ZIRMessaging::appDidReceiveMessage several times and to the notification proxy;
// the stored auto-init switch of any kind (isAutoInitEnabledWithUserDefaults); and the stored
// locale of any kind with preferred languages of any text (ZIRMessagingLocaleDidChange,
// ZIRMessagingPreferredLocaleFor). Nothing crashes, hangs or fills memory; an empty dictionary
// is left alone and any other is taken; what the facade remembers stays within its count and
// length; the switch reads as the stored value does; a chosen locale is one of the list, or
// "en".
// Both stored values are planted as another writer leaves them: the application's settings file
// is written once and the store reads it again, where setting each value would lock, read and
// rewrite the file for each. Each input has a facade of its own and ends with no file, an empty
// store, no pending notification and the logged lines written out, so it leaves nothing behind:
// an input that kept more than it found (the facade remembers up to a thousand identifiers)
// would make libFuzzer stop to look for a leak after it, and would change what the next input
// finds.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/ZULUserDefaults.h"
#include "fuzz/analytics_fuzz_home.h"
#include "fuzz/fuzz_input.h"
#include "messaging/ZIRMessaging.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/proxy/ZIRMessagingRemoteNotificationsProxy.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"
#include "platform/user_notifications.h"
#include "platform/value.h"

namespace {

using fuzz::FuzzInput;
using platform::Value;

// Values of any kind, and texts of any length up to a little past the longest identifier
// remembered.
const fuzz::ValueShape kNotificationValues{.own = [](FuzzInput& in, int) {
  return Value(std::string(in.integer(2) % (ZIRMessaging::kMaxMessageIDLength + 64),
                           static_cast<char>(in.byte())));
}};

Value anyNotificationValue(FuzzInput& in, int depth) {
  return fuzz::anyValue(in, depth, kNotificationValues);
}

// User information as a notification brings it: the keys the facade reads, each of any kind
// or absent, and others.
platform::Dictionary anyUserInfo(FuzzInput& in) {
  platform::Dictionary userInfo;
  for (const char* key : {kZIRMessagingMessageIDKey, kZIRMessagingMessageLinkKey, "aps",
                          "rcm.notification.content-available", "rerora.c.cm.lt_start"}) {
    if (in.byte() % 2 == 1) userInfo.set(key, anyNotificationValue(in, 3));
  }
  for (int n = in.byte() % 3; n > 0; --n) userInfo.set(in.shortText(), anyNotificationValue(in, 3));
  return userInfo;
}

// The application's own settings, which the product's facade reads the switch from and the
// locale helpers read the locale from: one file holds both.
struct Target {
  std::shared_ptr<ZULUserDefaults> defaults;
  std::filesystem::path settingsFile;
};

Target& target() {
  static Target* const made = [] {
    fuzz::isolateHome("vilmo-fuzz-messaging-intake");
    // Every refused value is logged; none of it is the point here.
    ZIRLoggerSetLevel(ZULLoggerLevelError);
    fuzz::silenceSystemLog();
    const std::filesystem::path settingsFile = platform::UserDefaults::standard()->filePath();
    std::filesystem::create_directories(settingsFile.parent_path());
    return new Target{ZULUserDefaults::standardUserDefaults(), settingsFile};
  }();
  return *made;
}

// Writes the settings file with these values, each only when the file can hold it (as the
// store would set it), and has the store read the file again.
void plantStored(Target& t, const Value& autoInit, const Value& locale) {
  platform::Dictionary stored;
  for (const auto& [name, value] :
       {std::pair{kZIRMessagingUserDefaultsKeyAutoInitEnabled, &autoInit},
        {kZIRMessagingUserDefaultsLocaleKey, &locale}}) {
    if (platform::plist::write(Value(platform::Dictionary{{name, *value}}),
                               platform::plist::Format::XML)) {
      stored.set(name, *value);
    }
  }
  fuzz::fuzzCheck(platform::plist::writeFile(Value(std::move(stored)), t.settingsFile.string(),
                                             platform::plist::Format::XML),
                  "the settings file is planted");
  t.defaults->synchronize();
}

// Back to no file, an empty store and no pending notification, so that every input finds and
// leaves the same; the lines the input logged are written out before it ends.
void clearStored(Target& t) {
  ::unlink(t.settingsFile.c_str());
  t.defaults->synchronize();
  // A contextual message schedules a notification.
  platform::UserNotificationCenter::currentNotificationCenter()
      ->removeAllPendingNotificationRequests();
  ZULLoggerFlush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Target& t = target();
  FuzzInput in(data, size);
  {
    // Not started: no store, no token manager, nothing that goes to the network.
    const auto messaging = ZIRMessaging::initWithAnalytics(nullptr, t.defaults, nullptr);
    const platform::Dictionary userInfo = anyUserInfo(in);
    for (int round = in.byte() % 3; round >= 0; --round) {
      const auto status = messaging->appDidReceiveMessage(userInfo).status();
      fuzz::fuzzCheck(status == (userInfo.empty() ? ZIRMessagingMessageStatusUnknown
                                                  : ZIRMessagingMessageStatusNew),
                      "an empty dictionary is left alone and any other taken");
    }
    ZIRMessagingRemoteNotificationsProxy::sharedProxy()->didReceiveRemoteNotification(userInfo);
    const auto remembered = messaging->loggedMessageIDs();
    fuzz::fuzzCheck(remembered.size() <= ZIRMessaging::kMaxLoggedMessageIDs,
                    "the identifiers remembered stay within their count");
    for (const std::string& id : remembered) {
      fuzz::fuzzCheck(!id.empty() && id.size() <= ZIRMessaging::kMaxMessageIDLength,
                      "an identifier remembered is within its length");
    }
  }

  const Value autoInit = anyNotificationValue(in, 2);
  const Value locale = anyNotificationValue(in, 2);
  plantStored(t, autoInit, locale);
  const auto kept = t.defaults->objectForKey(kZIRMessagingUserDefaultsKeyAutoInitEnabled);
  const bool enabled = ZIRMessaging::isAutoInitEnabledWithUserDefaults(t.defaults);
  if (kept) fuzz::fuzzCheck(enabled == kept->boolValue(), "the switch reads as its value does");

  ZIRMessagingLocaleDidChange();
  std::vector<std::string> languages;
  for (int n = in.byte() % 4; n > 0; --n) languages.push_back(in.shortText());
  const std::string chosen = ZIRMessagingPreferredLocaleFor(languages);
  const auto& list = ZIRMessagingLocaleList();
  fuzz::fuzzCheck(chosen == "en" || std::find(list.begin(), list.end(), chosen) != list.end(),
                  "a chosen locale is one of the list");
  clearStored(t);
  return 0;
}
