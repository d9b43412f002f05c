// ZIRMessagingCheckinService: device check-in, one JSON POST to the check-in service's
// "/checkin" that sends the previous credentials and device facts and turns the reply into new
// ZIRMessagingCheckinPreferences.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/ZIRServiceHosts.h"
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "platform/data.h"
#include "platform/error.h"
#include "platform/url_session.h"
#include "platform/value.h"

class ZIRMessagingCheckinService {
 public:
  // The most bytes of a reply that are read: a check-in reply is a few hundred bytes.
  static constexpr std::size_t kMaximumReplyLength = std::size_t{1} << 20;

  using Completion =
      std::function<void(std::shared_ptr<ZIRMessagingCheckinPreferences>, platform::ErrorPtr)>;

  // The check-in service's base address is configuration, read once here.
  explicit ZIRMessagingCheckinService(
      std::string serviceURL = ZIRServiceHosts::messagingCheckinServiceURL());
  ~ZIRMessagingCheckinService();
  ZIRMessagingCheckinService(const ZIRMessagingCheckinService&) = delete;
  ZIRMessagingCheckinService& operator=(const ZIRMessagingCheckinService&) = delete;

  // The completion (optional) runs on the session's delegate queue, or at once when the
  // service was stopped.
  void checkinWithExistingCheckin(std::shared_ptr<ZIRMessagingCheckinPreferences> existing,
                                  Completion completion);
  platform::Dictionary
  checkinParametersWithExistingCheckin(const ZIRMessagingCheckinPreferences* existing) const;
  // Cancels the running check-in; every later one fails.
  void stopFetching();

  // The reply's body turned into preferences, or the error the completion gets (the parse
  // error, or error 7 without a device identifier).
  static std::shared_ptr<ZIRMessagingCheckinPreferences>
  preferencesFromReply(const platform::Data& body, platform::ErrorPtr* error);

  std::shared_ptr<platform::URLSession> session() const;
  void setSession(std::shared_ptr<platform::URLSession> session);
  // "<base address>/checkin".
  std::string checkinURL() const { return serviceURL_ + "/checkin"; }

 private:
  const std::string serviceURL_;
  mutable std::mutex mutex_;  // guards session_
  std::shared_ptr<platform::URLSession> session_;
};
