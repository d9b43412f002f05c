#include "sessions/event/ZIRSESEncoding.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/format.h"

namespace {

// A block for `length` bytes with its count set; nullptr when it cannot be had.
ZIRSESByteArray* allocateBytes(std::size_t length) {
  if (length > UINT32_MAX - sizeof(ZIRSESByteArray)) return nullptr;
  auto* block = static_cast<ZIRSESByteArray*>(std::malloc(sizeof(ZIRSESByteArray) + length));
  if (block) block->size = static_cast<std::uint32_t>(length);
  return block;
}

platform::ErrorPtr encodeError(const char* format, const pb_ostream_t& stream) {
  const std::string text = platform::format(format, {ZIRSESEncodeErrorText(stream)});
  return platform::makeError(kZIRSESEncodeErrorDomain, -1,
                             {{platform::kLocalizedDescriptionKey, text}});
}

}  // namespace

extern "C" bool ZIRSESByteArrayFieldCallback(pb_istream_t* istream, pb_ostream_t* ostream,
                                             const pb_field_t* field) {
  auto& slot = *static_cast<ZIRSESByteArray**>(field->pData);
  if (ostream) {
    // Absent is not written; empty is written with length 0.
    if (!slot) return true;
    return pb_encode_tag_for_field(ostream, field) &&
           pb_encode_string(ostream, slot->bytes, slot->size);
  }
  if (!istream) return true;
  // The decoder has bounded the field by the bytes it was given.
  ZIRSESByteArray* block = allocateBytes(istream->bytes_left);
  if (!block) PB_RETURN_ERROR(istream, "string cannot be held");
  if (!pb_read(istream, block->bytes, block->size)) {
    std::free(block);
    return false;
  }
  // A field that comes again replaces the earlier value, as protobuf has it.
  ZIRSESBytesRelease(slot);
  slot = block;
  return true;
}

ZIRSESByteArray* ZIRSESBytesFromString(std::optional<std::string_view> string) {
  const std::string_view text = string.value_or(std::string_view());
  ZIRSESByteArray* block = allocateBytes(text.size());
  if (block && !text.empty()) std::memcpy(block->bytes, text.data(), text.size());
  return block;
}

std::string ZIRSESStringFromBytes(const ZIRSESByteArray* bytes) {
  if (!bytes || bytes->size == 0) return "";
  return std::string(reinterpret_cast<const char*>(bytes->bytes), bytes->size);
}

void ZIRSESBytesRelease(ZIRSESByteArray* bytes) { std::free(bytes); }

void ZIRSESSetBytes(ZIRSESByteArray*& field, std::optional<std::string_view> string) {
  ZIRSESByteArray* previous = field;
  field = ZIRSESBytesFromString(string);
  ZIRSESBytesRelease(previous);
}

std::optional<platform::Data> ZIRSESEncodeMessage(const pb_msgdesc_t* fields, const void* message,
                                                  platform::ErrorPtr* error) {
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, fields, message)) {
    if (error) *error = encodeError("Error in nanopb encoding to get size: %s", sizing);
    return std::nullopt;
  }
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

void ZIRSESReleaseSessionEvent(ziruzada_appquality_sessions_SessionEvent& event) {
  auto& session = event.session_data;
  for (ZIRSESByteArray** field :
       {&session.session_id, &session.ziruzada_installation_id, &session.first_session_id,
        &session.ziruzada_authentication_token}) {
    ZIRSESBytesRelease(*field);
    *field = nullptr;
  }
  auto& application = event.application_info;
  for (ZIRSESByteArray** field :
       {&application.app_id, &application.device_model, &application.development_platform_name,
        &application.development_platform_version, &application.session_sdk_version,
        &application.os_version}) {
    ZIRSESBytesRelease(*field);
    *field = nullptr;
  }
  // The choice's member holds strings only while it is the chosen one.
  if (application.which_platform_info == ZIRSESPlatformInfoTag()) {
    auto& apple = application.platform_info.apple_app_info;
    for (ZIRSESByteArray** field :
         {&apple.bundle_short_version, &apple.mobile_network_code, &apple.app_build_version}) {
      ZIRSESBytesRelease(*field);
      *field = nullptr;
    }
  }
}

ZIRSESDecodedSessionEvent ZIRSESDecodeSessionEvent(const platform::Data& bytes,
                                                   std::string* errorText) {
  auto* event = new ziruzada_appquality_sessions_SessionEvent{};
  ZIRSESDecodedSessionEvent owned(event, [](ziruzada_appquality_sessions_SessionEvent* e) {
    ZIRSESReleaseSessionEvent(*e);
    delete e;
  });
  pb_istream_t stream = pb_istream_from_buffer(bytes.bytes(), bytes.length());
  if (!pb_decode(&stream, ziruzada_appquality_sessions_SessionEvent_fields, event) && errorText) {
    *errorText = PB_GET_ERROR(&stream);
  }
  return owned;
}
