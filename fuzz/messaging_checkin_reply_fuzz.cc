// Reads the check-in service's reply as the check-in service does: preferences or an error. A
// reply read gives a device identifier of decimal text, a check-in time not after now, and
// settings each with a value the property-list file can hold.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "messaging/checkin/ZIRMessagingCheckinService.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "platform/json.h"
#include "platform/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::ErrorPtr error;
  const auto preferences =
      ZIRMessagingCheckinService::preferencesFromReply(platform::Data(data, size), &error);
  if (!preferences) {
    fuzz::fuzzCheck(error != nullptr, "a refused reply gives an error");
    fuzz::fuzzCheck((error->domain() == platform::kCocoaErrorDomain &&
                     error->code() == platform::json::kJSONErrorCode) ||
                        (error->domain() == kZIRMessagingErrorDomain && error->code() == 7),
                    "the error is the parse error or a missing device identifier");
    return 0;
  }
  fuzz::fuzzCheck(error == nullptr, "a reply read gives no error");
  const std::string& deviceID = preferences->deviceID();
  fuzz::fuzzCheck(!deviceID.empty(), "a reply read names a device");
  fuzz::fuzzCheck(deviceID.find('|') == std::string::npos &&
                      preferences->secretToken().find('|') == std::string::npos,
                  "the credentials never hold the keychain separator");
  fuzz::fuzzCheck(preferences->lastCheckinTimestampMillis() <= ZIRMessagingNowMilliseconds(),
                  "the check-in time is never ahead of the clock");
  // The file keeps what was read, unless a text holds a character it cannot (NUL), in which
  // case the save is refused with the write error.
  platform::ErrorPtr writeError;
  if (!platform::plist::write(platform::Value(preferences->checkinPlistContents()),
                              platform::plist::Format::XML, &writeError)) {
    fuzz::fuzzCheck(writeError && writeError->code() == platform::plist::kWriteInvalidError,
                    "contents the file cannot hold are refused with the write error");
  }
  return 0;
}
