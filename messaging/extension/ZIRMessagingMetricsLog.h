// ZIRMessagingMetricsLog: the delivery event as the event transport's data object, and the
// filling and freeing of its owned byte fields.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "messaging/extension/Protos/messaging_client_event.pb.h"
#include "platform/data.h"

// A new block with the text's bytes; nullptr, an absent field, for no text or when it cannot
// be allocated.
RDTCORByteArray* ZIRMessagingEncodeString(std::optional<std::string_view> text);
// Frees every byte field of the event; the structure stays, its fields absent.
void ZIRMessagingReleaseClientEvent(fm_MessagingClientEvent& event);

// Refers to the event, which must outlive every transportBytes() call. The transport reads
// the bytes when the object is set on an event, and again whenever it copies that event; a
// caller that cannot tell when the last copy is made hands the event's owner, which the
// object then keeps as long as it lives.
class ZIRMessagingMetricsLog : public RDTCOREventDataObject {
 public:
  explicit ZIRMessagingMetricsLog(fm_MessagingClientEventExtension eventExtension,
                                  std::shared_ptr<const void> eventOwner = nullptr)
      : eventExtension_(eventExtension), eventOwner_(std::move(eventOwner)) {}
  static std::shared_ptr<ZIRMessagingMetricsLog>
  initWithEventExtension(fm_MessagingClientEventExtension eventExtension,
                         std::shared_ptr<const void> eventOwner = nullptr) {
    return std::make_shared<ZIRMessagingMetricsLog>(eventExtension, std::move(eventOwner));
  }

  // The encoded extension, sized by a counting pass first; on either pass's failure error
  // 20004 is logged and the bytes are empty.
  platform::Data transportBytes() const override;

  const fm_MessagingClientEventExtension& eventExtension() const { return eventExtension_; }
  void setEventExtension(fm_MessagingClientEventExtension eventExtension) {
    eventExtension_ = eventExtension;
  }

 private:
  fm_MessagingClientEventExtension eventExtension_;
  std::shared_ptr<const void> eventOwner_;
};

// A delivery event on the heap that frees its byte fields with itself.
struct ZIRMessagingOwnedClientEvent {
  fm_MessagingClientEvent event = fm_MessagingClientEvent_init_zero;
  ZIRMessagingOwnedClientEvent() = default;
  ZIRMessagingOwnedClientEvent(const ZIRMessagingOwnedClientEvent&) = delete;
  ZIRMessagingOwnedClientEvent& operator=(const ZIRMessagingOwnedClientEvent&) = delete;
  ~ZIRMessagingOwnedClientEvent() { ZIRMessagingReleaseClientEvent(event); }
};
