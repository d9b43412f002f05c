#include "messaging/extension/ZIRMessagingMetricsLog.h"

#include <pb_encode.h>

#include <cstdint>
#include <vector>

#include "messaging/common/ZIRMessagingLogger.h"

namespace {

constexpr std::int64_t kEncodingFailedCode = 20004;

std::string errorText(const pb_ostream_t& stream) {
  return stream.errmsg ? stream.errmsg : "(none)";
}

}  // namespace

RDTCORByteArray* ZIRMessagingEncodeString(std::optional<std::string_view> text) {
  // No text leaves the field out of the event rather than writing it empty.
  return text ? RDTCORBytesFromString(*text) : nullptr;
}

void ZIRMessagingReleaseClientEvent(fm_MessagingClientEvent& event) {
  for (RDTCORByteArray** field : {&event.message_id, &event.instance_id, &event.package_name,
                                  &event.analytics_label, &event.composer_label}) {
    RDTCORBytesRelease(*field);
    *field = nullptr;
  }
}

platform::Data ZIRMessagingMetricsLog::transportBytes() const {
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, fm_MessagingClientEventExtension_fields, &eventExtension_)) {
    ZIRMessagingLoggerError(kEncodingFailedCode, "Error in nanopb encoding for size: %s",
                            {errorText(sizing)});
    // What a failed count leaves is no size to trust: nothing goes out rather than a
    // message cut short.
    return platform::Data();
  }
  std::vector<std::uint8_t> bytes(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, fm_MessagingClientEventExtension_fields, &eventExtension_)) {
    ZIRMessagingLoggerError(kEncodingFailedCode, "Error in nanopb encoding for bytes: %s",
                            {errorText(stream)});
    return platform::Data();
  }
  bytes.resize(stream.bytes_written);
  return platform::Data(std::move(bytes));
}
