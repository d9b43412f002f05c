// ZIRMessagingExtensionHelper: serves a notification-service extension. It adds a remote image
// to a notification's content before the notification is shown, and reports a
// message-delivered event for a payload through the event transport.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/url_session.h"
#include "platform/user_notifications.h"
#include "platform/value.h"

// A file shown with a notification.
struct ZIRMessagingNotificationAttachment {
  std::string identifier;
  std::filesystem::path file;
};

// A notification's content as an extension may still change it.
struct ZIRMessagingMutableNotificationContent : platform::UserNotificationContent {
  std::vector<ZIRMessagingNotificationAttachment> attachments;
};

// Mapping identifier, target and tier of the delivery events.
inline constexpr const char* kZIRMessagingDeliveryMetricsMappingID = "1249";
inline constexpr std::int64_t kZIRMessagingDeliveryMetricsTarget = 1000;
inline constexpr std::int64_t kZIRMessagingDeliveryMetricsQoSTier = 4;

// The domain of the errors the attachment creation gives: code 1 the file cannot be read,
// 2 it is too large, 3 it is not an image this program shows.
inline constexpr const char* kZIRMessagingAttachmentErrorDomain =
    "com.rerora.zcm.notification-attachment";

class ZIRMessagingExtensionHelper
    : public std::enable_shared_from_this<ZIRMessagingExtensionHelper> {
 public:
  using ContentHandler = std::function<void(const ZIRMessagingMutableNotificationContent&)>;
  using AttachmentHandler =
      std::function<void(std::optional<ZIRMessagingNotificationAttachment>, platform::ErrorPtr)>;

  // The most bytes an image may have: what the platform shows as a notification's image at
  // most (10 MiB). A larger download is stopped by the session as it arrives, so a hostile
  // server never fills memory or disk with more than that.
  static constexpr std::uint64_t kMaximumImageBytes = std::uint64_t{10} << 20;
  // The longest an image download may take in all: a server that trickles its bytes must not
  // hold the notification back.
  static constexpr double kImageDownloadSeconds = 30;
  // The longest file extension kept from a response; a longer one is none.
  static constexpr std::size_t kMaximumExtensionLength = 16;

  // Keeps the content and the handler; takes the image address from the user information's
  // "zcm_options" → "image". Without one, or with one that is not an http or https address
  // (error 20000), the content goes to the handler unchanged at once; otherwise once the
  // image was tried, with it attached when it could be loaded. The handler runs once, with
  // this notification's content, also when another notification came in meanwhile.
  void populateNotificationContent(ZIRMessagingMutableNotificationContent content,
                                   ContentHandler contentHandler);
  // The address of the image a payload's "zcm_options" → "image" names: text that is an
  // absolute http or https URL with a host; none for anything else.
  static std::optional<platform::URL> imageURLFromPayloadValue(const platform::Value& value);
  // Downloads the image (a new session, completions on its delegate queue), moves it beside
  // itself with the response's extension and makes the attachment. The handler runs once,
  // with the attachment or an error (20001, 20002, 20003 logged).
  void loadAttachmentForURL(const platform::URL& url, AttachmentHandler completionHandler);
  // ".png" for a suggested name pic.png; else ".jpeg" for the MIME type image/jpeg; else "".
  // Only letters and digits make an extension (at most kMaximumExtensionLength): anything
  // else could lead the file out of its directory, so it counts as none.
  static std::string fileExtensionForResponse(const platform::HTTPURLResponse& response);
  // The name a response suggests for its body: the Content-Disposition's file name, else the
  // URL path's last part, else "Unknown".
  static std::string suggestedFilenameForResponse(const platform::HTTPURLResponse& response);
  // Hands the kept content to the kept handler, if one is set.
  void deliverNotification();

  // Sends the message-delivered event for the payload ("1249", target 1000, tier 4). Logs
  // 2005, 2006 or 2007 and sends nothing without a project number, message or instance
  // identifier.
  void exportDeliveryMetricsToBigQueryWithMessageInfo(const platform::Dictionary& info);

  // "alpha.beta.gamma.Service" → "alpha.beta.gamma".
  static std::string bundleIdentifierByRemovingLastPartFrom(std::string_view bundleIdentifier);

  // The attachment made from an image file: none, with an error of
  // kZIRMessagingAttachmentErrorDomain, when the file cannot be read, holds more than
  // kMaximumImageBytes, or is not a PNG, JPEG or GIF image whose extension says so.
  static std::optional<ZIRMessagingNotificationAttachment>
  attachmentWithIdentifier(std::string identifier, const std::filesystem::path& file,
                           platform::ErrorPtr* error);

  ZIRMessagingMutableNotificationContent bestAttemptContent() const;

 private:
  mutable std::mutex mutex_;
  ContentHandler contentHandler_;
  ZIRMessagingMutableNotificationContent bestAttemptContent_;
  // Counts the notifications handed over, so that a late image goes into the kept content
  // only while it still is the content of the notification it was loaded for.
  std::uint64_t notifications_ = 0;
};
