/*
 * Builds, encodes, decodes and frees the nanopb session event, whose string fields are separately
 * allocated byte arrays. ZIRSESSetBytes swaps one such array for a new one, and
 * ZIRSESReleaseSessionEvent frees all of them. ZIRSESEncodeMessage runs nanopb twice: first into a
 * counting stream to learn the length, then into a buffer of exactly that length. Either failure
 * becomes a platform error carrying the stream's text. ZIRSESEventTransportBytes logs failures and
 * falls back to empty data. ZIRSESDecodeSessionEvent decodes into a heap structure whose
 * shared-pointer deleter frees the strings before the structure.
 */
#include "sessions/event/ZIRSESEncoding.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdint>
#include <vector>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/format.h"

namespace {

// The stream's error text fills the format's one %s and becomes the error's localized description.
platform::ErrorPtr encodeError(const char* format, const pb_ostream_t& stream) {
  const std::string text = platform::format(format, {ZIRSESEncodeErrorText(stream)});
  return platform::makeError(kZIRSESEncodeErrorDomain, -1,
                             {{platform::kLocalizedDescriptionKey, text}});
}

}  // namespace

void ZIRSESSetBytes(RDTCORByteArray*& field, std::optional<std::string_view> string) {
  // The old block is kept until the field holds the new one, so the field is never left pointing
  // at a released block.
  RDTCORByteArray* previous = field;
  field = RDTCORBytesFromString(string.value_or(std::string_view()));
  RDTCORBytesRelease(previous);
}

std::optional<platform::Data> ZIRSESEncodeMessage(const pb_msgdesc_t* fields, const void* message,
                                                  platform::ErrorPtr* error) {
  // A sizing stream has no buffer; pb_encode only advances bytes_written, which is the exact
  // length the second pass needs.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, fields, message)) {
    if (error) *error = encodeError("Error in nanopb encoding to get size: %s", sizing);
    return std::nullopt;
  }
  // The buffer is exactly the counted length, so the second pass fails with a stream error if it
  // would write more than the first pass counted.
  std::vector<std::uint8_t> bytes(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, fields, message)) {
    if (error) *error = encodeError("Error in nanopb encoding: %s", stream);
    return std::nullopt;
  }
  return platform::Data(std::move(bytes));
}

std::string ZIRSESEncodeErrorText(const pb_ostream_t& stream) {
  return stream.errmsg ? stream.errmsg : "(none)";
}

platform::Data ZIRSESEventTransportBytes(const ziruzada_appquality_sessions_SessionEvent& event) {
  platform::ErrorPtr error;
  std::optional<platform::Data> data =
      ZIRSESEncodeMessage(ziruzada_appquality_sessions_SessionEvent_fields, &event, &error);
  // On a failed encode both the error and the missing data are seen, so one failure logs two
  // lines: first the description, then the empty-data notice.
  if (error) {
    const std::string text =
        "Session Event failed to encode as proto with error: " + error->description();
    ZIRLogAtError("ZiruzadaSessions", "I-SES000001", "%@", {text});
  }
  if (!data) {
    ZIRLogAtError("ZiruzadaSessions", "I-SES000002",
                  "Session Event generated nil transportBytes. Returning empty data.");
    return platform::Data();
  }
  return std::move(*data);
}

pb_size_t ZIRSESPlatformInfoTag() {
  return ziruzada_appquality_sessions_ApplicationInfo_apple_app_info_tag;
}

std::optional<std::string> ZIRSESSysctlString(std::string_view name) {
  return ZULAppEnvironmentUtil::getSysctlEntry(name);
}

// Each pointer is nulled after release, so the structure afterwards reads as having none of these
// strings.
void ZIRSESReleaseSessionEvent(ziruzada_appquality_sessions_SessionEvent& event) {
  auto& session = event.session_data;
  for (RDTCORByteArray** field :
       {&session.session_id, &session.ziruzada_installation_id, &session.first_session_id,
        &session.ziruzada_authentication_token}) {
    RDTCORBytesRelease(*field);
    *field = nullptr;
  }
  auto& application = event.application_info;
  for (RDTCORByteArray** field :
       {&application.app_id, &application.device_model, &application.development_platform_name,
        &application.development_platform_version, &application.session_sdk_version,
        &application.os_version}) {
    RDTCORBytesRelease(*field);
    *field = nullptr;
  }
  // The choice's member holds strings only while it is the chosen one.
  if (application.which_platform_info == ZIRSESPlatformInfoTag()) {
    auto& apple = application.platform_info.apple_app_info;
    for (RDTCORByteArray** field :
         {&apple.bundle_short_version, &apple.mobile_network_code, &apple.app_build_version}) {
      RDTCORBytesRelease(*field);
      *field = nullptr;
    }
  }
}

ZIRSESDecodedSessionEvent ZIRSESDecodeSessionEvent(const platform::Data& bytes,
                                                   std::string* errorText) {
  // Value-initialized, so every byte-array pointer is null and no platform_info member is chosen
  // before decoding starts.
  auto* event = new ziruzada_appquality_sessions_SessionEvent{};
  // Ownership is taken before decoding, so strings allocated by a decode that fails partway are
  // still released with the structure when the last owner lets go.
  ZIRSESDecodedSessionEvent owned(event, [](ziruzada_appquality_sessions_SessionEvent* e) {
    ZIRSESReleaseSessionEvent(*e);
    delete e;
  });
  pb_istream_t stream = pb_istream_from_buffer(bytes.bytes(), bytes.length());
  // The structure is returned whether or not decoding succeeded; failure is reported only through
  // errorText.
  if (!pb_decode(&stream, ziruzada_appquality_sessions_SessionEvent_fields, event) && errorText) {
    *errorText = PB_GET_ERROR(&stream);
  }
  return owned;
}
