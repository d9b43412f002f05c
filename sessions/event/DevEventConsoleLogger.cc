/*
 * Prints a session event for a developer. sendSessionEvent checks the launch arguments, decodes
 * the event's encoded bytes and logs the text that description builds field by field. Helpers name
 * enumeration values and print doubles the way the platform does. Because the printed copy comes
 * from the bytes, it shows what encoding kept, not the live message.
 */
#include "sessions/event/DevEventConsoleLogger.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"
#include "platform/process_info.h"
#include "sessions/core/SessionsLog.h"

namespace {

// Keeps an absent field apart from an empty one in the printed text.
std::string text(const RDTCORByteArray* bytes) {
  if (!bytes) return "<NULL>";
  if (bytes->size == 0) return "<EMPTY>";
  return RDTCORStringFromBytes(bytes);
}

// The name of a known value, else the fixed text naming the enumeration.
template <std::size_t N>
std::string enumName(std::int64_t value, const char* const (&names)[N], const char* type) {
  // A value outside the table, negative or past its end, gets the fallback text naming the type
  // instead of an out-of-range read.
  if (value >= 0 && value < static_cast<std::int64_t>(N)) return names[value];
  return std::string("Unrecognized ") + type + ". Please update the ziruzada_appquality_sessions_" +
         type + " CustomStringConvertible extension";
}

// Each table is indexed by the enumeration value, so its order decides which name a value prints.
constexpr const char* kEventTypes[] = {"UNKNOWN", "SESSION_START"};
constexpr const char* kDataCollectionStates[] = {"UNKNOWN",  "SDK_NOT_INSTALLED", "ENABLED",
                                                 "DISABLED", "DISABLED_REMOTE",   "SAMPLED"};
constexpr const char* kOsNames[] = {"UNKNOWN_OSNAME", "MACOS",   "MACCATALYST", "IOS_ON_MAC", "IOS",
                                    "TVOS",           "WATCHOS", "IPADOS",      "UNSPECIFIED"};
constexpr const char* kLogEnvironments[] = {"UNKNOWN", "AUTOPUSH", "STAGING", "PROD"};

// The shortest text that reads back to the same double, as the platform prints a double:
// positional with at least one fraction digit ("1.0", "0.0001", "123.5") unless it is below
// 1e-4 or above 2^54 in magnitude, which are written with an exponent ("1e-05",
// "2.5e+20").
std::string doubleDescription(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double, in d.ddde±xx form: 123.5 becomes "1.235e+02".
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  const std::string_view exponentText = scientific.substr(e + 1);
  // from_chars rejects a leading '+', so it is skipped: "+02" reads as 2 and "-05" as -5.
  std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);
  // Outside the positional range the scientific text is returned as it is, for example "1e-05".
  if (exponent < -4 || std::fabs(value) > 0x1.0p54) return std::string(scientific);

  std::string digits;
  // Keeps only the mantissa digits, dropping the sign and the point: "1.235" gives "1235".
  for (char c : scientific.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::string result = value < 0 ? "-" : "";
  if (exponent < 0) {
    // An exponent of -k needs k-1 zeros after the point: 0.0001 is "1e-04", which gives "0." then
    // "000" then "1".
    result += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    return result;
  }
  // An exponent of 2 means three integer digits: "1235" splits into "123.5", and "1" (from 100)
  // pads to "100.0".
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    result += digits + std::string(integerDigits - digits.size(), '0') + ".0";
  } else {
    result += digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
  }
  return result;
}

}  // namespace

void DevEventConsoleLogger::sendSessionEvent(const std::shared_ptr<SessionStartEvent>& event,
                                             Completion) {
  const std::vector<std::string> arguments = platform::ProcessInfo::processInfo().arguments();
  // The argument must equal a whole launch argument; a launch argument that only contains it does
  // not count.
  if (!event ||
      std::find(arguments.begin(), arguments.end(), commandLineArgument_) == arguments.end()) {
    return;
  }
  // decodedCopy logs its own decoding failure and still returns what it decoded, so a partial
  // event is printed rather than nothing.
  ZIRSESLog(ZULLoggerLevelInfo, description(*event->decodedCopy()));
}

std::string
DevEventConsoleLogger::description(const ziruzada_appquality_sessions_SessionEvent& event) const {
  const auto& session = event.session_data;
  const auto& status = session.data_collection_status;
  const auto& application = event.application_info;
  const auto& apple = application.platform_info.apple_app_info;
  const auto& network = apple.network_connection_info;
  std::string out;
  out += "Printing Session Event due to \"" + commandLineArgument_;
  out += "\" command line argument\nSession Event:\n  event_type: " +
         enumName(event.event_type, kEventTypes, "EventType");
  out += "\n  session_data\n    session_id: " + text(session.session_id);
  out += "\n    first_session_id: " + text(session.first_session_id);
  out += "\n    session_index: " + std::to_string(session.session_index);
  out += "\n    event_timestamp_us: " + std::to_string(session.event_timestamp_us);
  out += "\n    ziruzada_installation_id: " + text(session.ziruzada_installation_id);
  out += "\n    ziruzada_authentication_token:\n        " +
         text(session.ziruzada_authentication_token);
  out += "\n    data_collection_status\n      zaruvika: " +
         enumName(status.zaruvika, kDataCollectionStates, "DataCollectionState");
  out += "\n      performance: " +
         enumName(status.performance, kDataCollectionStates, "DataCollectionState");
  out += "\n      session_sampling_rate: " + doubleDescription(status.session_sampling_rate);
  out += "\n  application_info\n    app_id: " + text(application.app_id);
  out += "\n    session_sdk_version: " + text(application.session_sdk_version);
  out += "\n    os_version: " + text(application.os_version);
  out += "\n    device_model: " + text(application.device_model);
  out += "\n    development_platform_name: " + text(application.development_platform_name);
  out += "\n    development_platform_version: " + text(application.development_platform_version);
  out += "\n    apple_app_info\n      bundle_short_version: " + text(apple.bundle_short_version);
  out += "\n      app_build_version: " + text(apple.app_build_version);
  // Network type and mobile subtype print as plain numbers, because they have no name table.
  out += "\n      network_connection_info\n        network_type: " +
         std::to_string(network.network_type);
  out += "\n        mobile_subtype: " + std::to_string(network.mobile_subtype);
  // A value that has no entry in its table prints enumName's fallback text instead of a name.
  out += "\n      os_name: " + enumName(apple.os_name, kOsNames, "OsName");
  out += "\n      log_environment: " +
         enumName(application.log_environment, kLogEnvironments, "LogEnvironment");
  return out;
}
