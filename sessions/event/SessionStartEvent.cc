/*
 * Builds the session-start message. The constructor fills every field it can from the session, the
 * application facts, the clock and the environment, and sets placeholders (SDK not installed,
 * unknown network type) for the setters to overwrite. transportBytes encodes the message,
 * decodedCopy round-trips it through those bytes, and the destructor releases the byte fields.
 */
#include "sessions/event/SessionStartEvent.h"

#include <string>
#include <utility>

#include "foundation/ZIRVersion.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/text.h"
#include "sessions/core/SessionsLog.h"

namespace {

// The network type of an event that no Performance subscriber has refreshed.
constexpr std::int32_t kUnknownNetworkType = 8;

// PROD serves both as the prod case and as the fallback for any value outside the switch.
ziruzada_appquality_sessions_LogEnvironment logEnvironment(RunEnvironment environment) {
  switch (environment) {
  case RunEnvironment::staging:
    return ziruzada_appquality_sessions_LogEnvironment_LOG_ENVIRONMENT_STAGING;
  case RunEnvironment::autopush:
    return ziruzada_appquality_sessions_LogEnvironment_LOG_ENVIRONMENT_AUTOPUSH;
  case RunEnvironment::prod:
    break;
  }
  return ziruzada_appquality_sessions_LogEnvironment_LOG_ENVIRONMENT_PROD;
}

}  // namespace

SessionStartEvent::SessionStartEvent(const SessionInfo& sessionInfo,
                                     const ApplicationInfoProtocol& appInfo,
                                     const TimeProvider& time) {
  proto_.event_type = ziruzada_appquality_sessions_EventType_SESSION_START;

  auto& session = proto_.session_data;
  // Under nanopb a submessage whose has_ flag is false is left out of the encoding, so each
  // submessage filled here sets its flag.
  proto_.has_session_data = true;
  // Strings go into the byte-array fields through ZIRSESSetBytes; proto_ starts zeroed, so a field
  // never set stays NULL and is absent from the encoding.
  ZIRSESSetBytes(session.session_id, sessionInfo.sessionId);
  ZIRSESSetBytes(session.first_session_id, sessionInfo.firstSessionId);
  session.session_index = sessionInfo.sessionIndex;
  session.event_timestamp_us = time.timestampMicroseconds();

  auto& application = proto_.application_info;
  proto_.has_application_info = true;
  ZIRSESSetBytes(application.app_id, appInfo.appID());
  ZIRSESSetBytes(application.session_sdk_version, ZIRSDKVersionString());
  ZIRSESSetBytes(application.os_version, ZULAppEnvironmentUtil::systemVersion());
  application.log_environment = logEnvironment(appInfo.runEnvironment());
  ZIRSESSetBytes(application.device_model,
                 ZULAppEnvironmentUtil::deviceSimulatorModel().value_or(""));

  // Selects which member of the platform_info union is filled; the apple_app_info writes below
  // rely on this tag.
  application.which_platform_info = ZIRSESPlatformInfoTag();
  auto& apple = application.platform_info.apple_app_info;
  ZIRSESSetBytes(apple.bundle_short_version, appInfo.shortVersion());
  ZIRSESSetBytes(apple.app_build_version, appInfo.buildVersion());
  // osName logs an unrecognised platform text and stores UNKNOWN_OSNAME.
  apple.os_name = osName(ZULAppEnvironmentUtil::appleDevicePlatform());
  ZIRSESSetBytes(apple.mobile_network_code, "");
  apple.has_network_connection_info = true;
  // These are placeholders that setNetworkType and setMobileSubtype overwrite.
  apple.network_connection_info.network_type = kUnknownNetworkType;
  apple.network_connection_info.mobile_subtype = 0;

  session.has_data_collection_status = true;
  // Both states start as not installed until setPerformanceState and setZaruvikaState overwrite
  // them; the sampling rate stays 0.0 until setSamplingRate is called.
  session.data_collection_status.performance =
      ziruzada_appquality_sessions_DataCollectionState_COLLECTION_SDK_NOT_INSTALLED;
  session.data_collection_status.zaruvika =
      ziruzada_appquality_sessions_DataCollectionState_COLLECTION_SDK_NOT_INSTALLED;
}

// Copying is deleted and no move is declared, so only this object releases its byte fields.
SessionStartEvent::~SessionStartEvent() { ZIRSESReleaseSessionEvent(proto_); }

platform::Data SessionStartEvent::transportBytes() const {
  // Encodes on every call with nothing cached, so changes made by the setters appear in the next
  // bytes.
  return ZIRSESEventTransportBytes(proto_);
}

ZIRSESDecodedSessionEvent SessionStartEvent::decodedCopy() const {
  std::string errorText;
  // The round trip passes through the encoder, so the copy holds only what encoding kept.
  ZIRSESDecodedSessionEvent copy = ZIRSESDecodeSessionEvent(transportBytes(), &errorText);
  if (!errorText.empty()) {
    ZIRSESLog(ZULLoggerLevelError, "Session Event failed to decode transportBytes: " + errorText);
  }
  return copy;
}

void SessionStartEvent::setPerformanceState(
    ziruzada_appquality_sessions_DataCollectionState state) {
  proto_.session_data.data_collection_status.performance = state;
}

void SessionStartEvent::setZaruvikaState(ziruzada_appquality_sessions_DataCollectionState state) {
  proto_.session_data.data_collection_status.zaruvika = state;
}

void SessionStartEvent::setSamplingRate(double rate) {
  proto_.session_data.data_collection_status.session_sampling_rate = rate;
}

void SessionStartEvent::setInstallationID(std::string_view installationID) {
  ZIRSESSetBytes(proto_.session_data.ziruzada_installation_id, installationID);
}

void SessionStartEvent::setAuthenticationToken(std::string_view authenticationToken) {
  ZIRSESSetBytes(proto_.session_data.ziruzada_authentication_token, authenticationToken);
}

void SessionStartEvent::setNetworkType(std::int32_t networkType) {
  proto_.application_info.platform_info.apple_app_info.network_connection_info.network_type =
      networkType;
}

void SessionStartEvent::setMobileSubtype(std::int32_t mobileSubtype) {
  proto_.application_info.platform_info.apple_app_info.network_connection_info.mobile_subtype =
      mobileSubtype;
}

void SessionStartEvent::setMobileNetworkCode(std::string_view mobileNetworkCode) {
  ZIRSESSetBytes(proto_.application_info.platform_info.apple_app_info.mobile_network_code,
                 mobileNetworkCode);
}

ziruzada_appquality_sessions_OsName SessionStartEvent::osName(std::string_view platform) {
  // The text is lower-cased first, so "iOS" and "IOS" both match "ios"; the warning below quotes
  // the text as it was given.
  const std::string lowered = platform::text::asciiLowercased(platform);
  struct Known {
    const char* text;
    ziruzada_appquality_sessions_OsName name;
  };
  static constexpr Known kKnown[] = {
      {"macos", ziruzada_appquality_sessions_OsName_MACOS},
      {"maccatalyst", ziruzada_appquality_sessions_OsName_MACCATALYST},
      {"ios_on_mac", ziruzada_appquality_sessions_OsName_IOS_ON_MAC},
      {"ios", ziruzada_appquality_sessions_OsName_IOS},
      {"tvos", ziruzada_appquality_sessions_OsName_TVOS},
      {"watchos", ziruzada_appquality_sessions_OsName_WATCHOS},
      {"ipados", ziruzada_appquality_sessions_OsName_IPADOS},
  };
  // Matching is whole-text equality, so "ios" never matches "ios_on_mac" and the order of the
  // table does not matter.
  for (const Known& known : kKnown) {
    if (lowered == known.text) return known.name;
  }
  ZIRSESLog(ZULLoggerLevelWarning,
            "Found unknown OSName: \"" + std::string(platform) + "\" while converting.");
  return ziruzada_appquality_sessions_OsName_UNKNOWN_OSNAME;
}
