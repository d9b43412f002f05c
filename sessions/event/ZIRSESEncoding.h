// ZIRSESEncoding: the session-start event's encoding routines: filling its string fields
// (owned byte arrays), two-pass nanopb encoding with its errors, the bytes the transport stores
// and the way back from them.
#pragma once

#include <pb.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"
#include "platform/data.h"
#include "platform/error.h"
#include "sessions/Protos/sessions.pb.h"

// The domain of an encoding failure; its code is -1.
inline constexpr const char* kZIRSESEncodeErrorDomain = "ZIRSESEncodeError";

// Replaces the field's block with a new one holding the text and frees the old one. No text
// (the null marker) gives an empty block, so the field is still written; the field is absent
// only when the block cannot be allocated.
void ZIRSESSetBytes(RDTCORByteArray*& field, std::optional<std::string_view> string);

// Sizes the message with a counting stream, then encodes it into exactly that many bytes.
// None, with an error of kZIRSESEncodeErrorDomain when one is asked for, when either pass
// fails.
std::optional<platform::Data> ZIRSESEncodeMessage(const pb_msgdesc_t* fields, const void* message,
                                                  platform::ErrorPtr* error);
// The stream's error text, or "(none)".
std::string ZIRSESEncodeErrorText(const pb_ostream_t& stream);
// The encoded event; empty (after an error line) when it cannot be encoded.
platform::Data ZIRSESEventTransportBytes(const ziruzada_appquality_sessions_SessionEvent& event);
// 6: the member number of apple_app_info in the platform_info choice.
pb_size_t ZIRSESPlatformInfoTag();
// The text of a sysctl entry by its name, or none when it is empty or unknown.
std::optional<std::string> ZIRSESSysctlString(std::string_view name);

// Frees every string field of the event (the structure itself stays, its fields absent).
void ZIRSESReleaseSessionEvent(ziruzada_appquality_sessions_SessionEvent& event);

// An event decoded from bytes, owning its strings.
using ZIRSESDecodedSessionEvent = std::shared_ptr<const ziruzada_appquality_sessions_SessionEvent>;
// Decodes into a fresh zeroed structure. On failure the structure is returned as far as it was
// filled, and the decoder's error text goes to errorText when one is given.
ZIRSESDecodedSessionEvent ZIRSESDecodeSessionEvent(const platform::Data& bytes,
                                                   std::string* errorText = nullptr);
