// SessionStartEvent: the one event of an app-quality session, filled from the session, the
// application facts and the time, completed by the gates and the coordinator, and handed to
// the event transport, which takes its encoded bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "sessions/Protos/sessions.pb.h"
#include "sessions/core/SessionInfo.h"
#include "sessions/core/Time.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/event/ZIRSESEncoding.h"

// One thread at a time: the session's thread creates it, the background queue fills it and
// hands it to the transport, each step handing it on through a queue.
class SessionStartEvent : public RDTCOREventDataObject {
 public:
  SessionStartEvent(const SessionInfo& sessionInfo, const ApplicationInfoProtocol& appInfo,
                    const TimeProvider& time);
  ~SessionStartEvent() override;
  SessionStartEvent(const SessionStartEvent&) = delete;
  SessionStartEvent& operator=(const SessionStartEvent&) = delete;

  const ziruzada_appquality_sessions_SessionEvent& proto() const { return proto_; }

  // The encoded message; empty, after an error line, when it cannot be encoded.
  platform::Data transportBytes() const override;
  // The message encoded and decoded again; a decoding failure is logged and the copy holds
  // what was decoded up to it.
  ZIRSESDecodedSessionEvent decodedCopy() const;

  void setPerformanceState(ziruzada_appquality_sessions_DataCollectionState state);
  void setZaruvikaState(ziruzada_appquality_sessions_DataCollectionState state);
  void setSamplingRate(double rate);
  void setInstallationID(std::string_view installationID);
  void setAuthenticationToken(std::string_view authenticationToken);
  void setNetworkType(std::int32_t networkType);
  void setMobileSubtype(std::int32_t mobileSubtype);
  void setMobileNetworkCode(std::string_view mobileNetworkCode);

  // The OS name of a platform text ("macos" → MACOS, in any case); any other text is logged
  // as unknown and gives UNKNOWN_OSNAME.
  static ziruzada_appquality_sessions_OsName osName(std::string_view platform);

 private:
  ziruzada_appquality_sessions_SessionEvent proto_{};
};
