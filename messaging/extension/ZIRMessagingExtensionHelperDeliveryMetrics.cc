// The extension helper's delivery events, apart from its image handling so that code reading
// images does not take in the event transport.
#include <memory>
#include <optional>
#include <string>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "messaging/ZIRMessaging.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/extension/ZIRMessagingExtensionHelper.h"
#include "messaging/extension/ZIRMessagingMetricsLog.h"

namespace {

constexpr std::int64_t kInvalidProjectIDCode = 2005;
constexpr std::int64_t kInvalidMessageIDCode = 2006;
constexpr std::int64_t kInvalidInstanceIDCode = 2007;

constexpr const char* kSenderIDKey = "rerora.c.sender.id";
constexpr const char* kInstanceIDKey = "rerora.c.fid";
constexpr const char* kAnalyticsLabelKey = "rerora.c.a.m_l";
constexpr const char* kCampaignIDKey = "rerora.c.a.c_id";
constexpr const char* kComposerLabelKey = "rerora.c.a.c_l";
constexpr const char* kProductIDKey = "rerora.product_id";

constexpr std::int32_t kMessageTypeDataMessage = 1;
constexpr std::int32_t kMessageTypeDisplayNotification = 3;
constexpr std::int32_t kSDKPlatform = 2;
constexpr std::int32_t kEventMessageDelivered = 1;

bool isPresent(const platform::Value* value) { return value && !value->isNull(); }

}  // namespace

void ZIRMessagingExtensionHelper::exportDeliveryMetricsToBigQueryWithMessageInfo(
    const platform::Dictionary& info) {
  // The transport is created before the checks. When it is null, the event is still built but
  // nothing is sent.
  const auto transport = RDTCORTransport::initWithMappingID(kZIRMessagingDeliveryMetricsMappingID,
                                                            {}, kZIRMessagingDeliveryMetricsTarget);
  // The sender ID may be any non-null value and is read as a number; the message and instance IDs
  // must be text.
  const platform::Value* senderID = info.find(kSenderIDKey);
  if (!isPresent(senderID)) {
    ZIRMessagingLoggerError(kInvalidProjectIDCode, "Delivery logging failed: Invalid project ID");
    return;
  }
  // An absent ID and one that is not text are both refused here.
  const std::string* messageID = info.findString(kZIRMessagingMessageIDKey);
  if (!messageID) {
    ZIRMessagingLoggerWarning(kInvalidMessageIDCode, "Delivery logging failed: Invalid Message ID");
    return;
  }
  const std::string* instanceID = info.findString(kInstanceIDKey);
  if (!instanceID) {
    ZIRMessagingLoggerWarning(kInvalidInstanceIDCode,
                              "Delivery logging failed: Invalid Instance ID");
    return;
  }

  // Owned by the data object: the transport reads the bytes again when it copies the event.
  const auto owned = std::make_shared<ZIRMessagingOwnedClientEvent>();
  fm_MessagingClientEvent& event = owned->event;
  // A sender ID that is not numeric converts through longLongValue as that method decides.
  event.project_number = senderID->longLongValue();
  event.message_id = ZIRMessagingEncodeString(*messageID);
  event.instance_id = ZIRMessagingEncodeString(*instanceID);
  const platform::Value& contentAvailable = info["aps"]["content-available"];
  // content-available equal to 1 marks a data message only outside an app extension; inside one,
  // every event is counted as a display notification.
  const bool isDataMessage = contentAvailable.isNumber() && contentAvailable.asInt() == 1 &&
                             !ZULAppEnvironmentUtil::isAppExtension();
  event.message_type = isDataMessage ? kMessageTypeDataMessage : kMessageTypeDisplayNotification;
  event.sdk_platform = kSDKPlatform;
  const std::string bundleID = ZIRMessagingBundleID();
  // Inside an extension the package name is the bundle identifier without its last dot-separated
  // part.
  event.package_name = ZIRMessagingEncodeString(
      ZULAppEnvironmentUtil::isAppExtension() ? bundleIdentifierByRemovingLastPartFrom(bundleID)
                                              : bundleID);
  event.event = kEventMessageDelivered;
  const std::string* analyticsLabel = info.findString(kAnalyticsLabelKey);
  // An absent label leaves the field absent (nullptr) rather than empty.
  event.analytics_label = analyticsLabel ? ZIRMessagingEncodeString(*analyticsLabel) : nullptr;
  const platform::Value* campaignID = info.find(kCampaignIDKey);
  // An absent or null campaign ID is sent as 0.
  event.campaign_id = isPresent(campaignID) ? campaignID->longLongValue() : 0;
  const std::string* composerLabel = info.findString(kComposerLabelKey);
  event.composer_label = composerLabel ? ZIRMessagingEncodeString(*composerLabel) : nullptr;

  fm_MessagingClientEventExtension extension = fm_MessagingClientEventExtension_init_zero;
  // The extension points into the heap event inside owned, and owned is handed to the log, so the
  // pointer stays valid for every later encoding.
  extension.messaging_client_event = &event;
  const auto log = ZIRMessagingMetricsLog::initWithEventExtension(extension, owned);

  // Without a transport, the log and the owned event are released at return.
  if (transport) {
    const platform::Value* productID = info.find(kProductIDKey);
    // Product data is attached only when "rerora.product_id" is present, and is read as an int.
    const auto transportEvent =
        isPresent(productID) ? transport->eventForTransportWithProductData(
                                   std::make_shared<RDTCORProductData>(productID->intValue()))
                             : transport->eventForTransport();
    transportEvent->setDataObject(log);
    transportEvent->setQosTier(kZIRMessagingDeliveryMetricsQoSTier);
    transport->sendDataEvent(transportEvent);
  }
}
