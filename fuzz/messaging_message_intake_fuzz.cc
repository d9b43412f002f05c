// What the messaging facade takes in from outside at run time: a notification's user information
// of any shape (any keys and values, nested; a message identifier of any kind and length),
// handed to ZIRMessaging::appDidReceiveMessage several times and to the notification proxy;
// the stored auto-init switch of any kind (isAutoInitEnabledWithUserDefaults); and the stored
// locale of any kind with preferred languages of any text (ZIRMessagingLocaleDidChange,
// ZIRMessagingPreferredLocaleFor). Nothing crashes, hangs or fills memory; an empty dictionary
// is left alone and any other is taken; what the facade remembers stays within its count and
// length; the switch reads as the stored value does; a chosen locale is one of the list, or
// "en".
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/ZULUserDefaults.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "messaging/ZIRMessaging.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/proxy/ZIRMessagingRemoteNotificationsProxy.h"
#include "platform/system_log.h"
#include "platform/user_notifications.h"
#include "platform/value.h"

namespace {

using fuzz::FuzzInput;
using platform::Value;

// A value of any kind, nested at most `depth` deep.
Value anyValue(FuzzInput& in, int depth) {
  switch (in.byte() % 9) {
  case 0:
    return Value(in.byte() % 2 == 1);
  case 1:
    return Value(static_cast<std::int64_t>(in.integer(8)));
  case 2:
    return Value(in.real());
  case 3:
    return Value(in.shortText());
  case 4:
    return Value(platform::Data::fromString(in.shortText()));
  case 5:
    return Value(static_cast<std::uint64_t>(in.integer(8)));
  case 6: {
    platform::Array array;
    if (depth > 0) {
      for (int n = in.byte() % 4; n > 0; --n) array.push_back(anyValue(in, depth - 1));
    }
    return Value(std::move(array));
  }
  case 7: {
    platform::Dictionary dictionary;
    if (depth > 0) {
      for (int n = in.byte() % 4; n > 0; --n) {
        dictionary.set(in.shortText(), anyValue(in, depth - 1));
      }
    }
    return Value(std::move(dictionary));
  }
  default:
    // Text of any length, up to a little past the longest identifier remembered.
    return Value(std::string(in.integer(2) % (ZIRMessaging::kMaxMessageIDLength + 64),
                             static_cast<char>(in.byte())));
  }
}

// User information as a notification brings it: the keys the facade reads, each of any kind
// or absent, and others.
platform::Dictionary anyUserInfo(FuzzInput& in) {
  platform::Dictionary userInfo;
  for (const char* key : {kZIRMessagingMessageIDKey, kZIRMessagingMessageLinkKey, "aps",
                          "rcm.notification.content-available", "rerora.c.cm.lt_start"}) {
    if (in.byte() % 2 == 1) userInfo.set(key, anyValue(in, 3));
  }
  for (int n = in.byte() % 3; n > 0; --n) userInfo.set(in.shortText(), anyValue(in, 3));
  return userInfo;
}

struct Target {
  std::shared_ptr<ZULUserDefaults> defaults;
  std::shared_ptr<ZIRMessaging> messaging;
};

Target& target() {
  static Target* const made = [] {
    const std::string home = fuzz::temporaryFolder("vilmo-fuzz-messaging-intake").string();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    // Every refused value is logged; none of it is the point here.
    ZIRLoggerSetLevel(ZULLoggerLevelError);
    platform::SystemLog::setCaptureSink([](const platform::SystemLog::Entry&) {});
    auto defaults = std::make_shared<ZULUserDefaults>(std::string("fuzz.messaging.intake"));
    // Not started: no store, no token manager, nothing that goes to the network.
    auto messaging = ZIRMessaging::initWithAnalytics(nullptr, defaults, nullptr);
    return new Target{defaults, messaging};
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Target& t = target();
  FuzzInput in(data, size);
  // A contextual message schedules a notification: those of earlier inputs go.
  platform::UserNotificationCenter::currentNotificationCenter()
      ->removeAllPendingNotificationRequests();

  const platform::Dictionary userInfo = anyUserInfo(in);
  for (int round = in.byte() % 3; round >= 0; --round) {
    const auto status = t.messaging->appDidReceiveMessage(userInfo).status();
    fuzz::fuzzCheck(status == (userInfo.empty() ? ZIRMessagingMessageStatusUnknown
                                                : ZIRMessagingMessageStatusNew),
                    "an empty dictionary is left alone and any other taken");
  }
  ZIRMessagingRemoteNotificationsProxy::sharedProxy()->didReceiveRemoteNotification(userInfo);
  const auto remembered = t.messaging->loggedMessageIDs();
  fuzz::fuzzCheck(remembered.size() <= ZIRMessaging::kMaxLoggedMessageIDs,
                  "the identifiers remembered stay within their count");
  for (const std::string& id : remembered) {
    fuzz::fuzzCheck(!id.empty() && id.size() <= ZIRMessaging::kMaxMessageIDLength,
                    "an identifier remembered is within its length");
  }

  const Value stored = anyValue(in, 2);
  t.defaults->setObject(stored, kZIRMessagingUserDefaultsKeyAutoInitEnabled);
  const auto kept = t.defaults->objectForKey(kZIRMessagingUserDefaultsKeyAutoInitEnabled);
  const bool enabled = ZIRMessaging::isAutoInitEnabledWithUserDefaults(t.defaults);
  if (kept) fuzz::fuzzCheck(enabled == kept->boolValue(), "the switch reads as its value does");

  ZULUserDefaults::standardUserDefaults()->setObject(anyValue(in, 2),
                                                     kZIRMessagingUserDefaultsLocaleKey);
  ZIRMessagingLocaleDidChange();
  std::vector<std::string> languages;
  for (int n = in.byte() % 4; n > 0; --n) languages.push_back(in.shortText());
  const std::string chosen = ZIRMessagingPreferredLocaleFor(languages);
  const auto& list = ZIRMessagingLocaleList();
  fuzz::fuzzCheck(chosen == "en" || std::find(list.begin(), list.end(), chosen) != list.end(),
                  "a chosen locale is one of the list");
  return 0;
}
