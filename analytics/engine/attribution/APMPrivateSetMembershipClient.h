// APMPrivateSetMembershipClient: what the core relies on from the optional outside client that
// matches a user identifier against the service's data set. The class is found by name at run
// time and no build of this program ships one; its initialisers are class methods under the
// selectors below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/data.h"
#include "platform/object_runtime.h"
#include "platform/url_session.h"

class APMPrivateSetMembershipClient : public platform::Object {
 public:
  // Client input types; any other value stands for a plain e-mail address.
  static constexpr std::int64_t kInputTypePhoneNumber = 2;
  static constexpr std::int64_t kInputTypeHashedEmailAddress = 3;
  static constexpr std::int64_t kInputTypeHashedPhoneNumber = 4;

  // The request URL for the given retry count, to which the core appends its own query pairs;
  // none when the client cannot make one.
  virtual std::optional<platform::URL> PSMRequestURLWithRetryCount(std::int32_t retryCount) = 0;
  virtual std::int64_t inputType() = 0;
  // The matched value in the answer body; empty when there is no match.
  virtual std::string parsedPSMValueFromResponse(const platform::Data& response) = 0;
  // Not every client has a debug key.
  virtual std::optional<std::string> debugKey() { return std::nullopt; }
};

inline constexpr const char* kAPMPrivateSetMembershipClientClassName =
    "APMPrivateSetMembershipClient";

// Initialisers: identifier, the app's bundle identifier and, where taken, the hash prefix
// length in bits.
using APMPSMClientInitializer = std::shared_ptr<platform::Object>(const std::string& identifier,
                                                                  const std::string& appID,
                                                                  std::int32_t prefixBitLength);
using APMPSMClientShortInitializer =
    std::shared_ptr<platform::Object>(const std::string& identifier, const std::string& appID);

inline constexpr const char* kAPMPSMInitWithEmailAddressPrefix =
    "initWithEmailAddress:appID:prefixBitLength:";
inline constexpr const char* kAPMPSMInitWithEmailAddress = "initWithEmailAddress:appID:";
inline constexpr const char* kAPMPSMInitWithPhoneNumberPrefix =
    "initWithPhoneNumber:appID:prefixBitLength:";
inline constexpr const char* kAPMPSMInitWithPhoneNumber = "initWithPhoneNumber:appID:";
inline constexpr const char* kAPMPSMInitWithHashedEmailAddress =
    "initWithHashedEmailAddress:appID:prefixBitLength:";
inline constexpr const char* kAPMPSMInitWithHashedPhoneNumber =
    "initWithHashedPhoneNumber:appID:prefixBitLength:";
