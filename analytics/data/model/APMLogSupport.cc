/*
 * Gives a log line's context for a wire message: its encoded bytes, or the null value when absent
 * or unencodable.
 */
#include "analytics/data/model/APMLogSupport.h"

#include <utility>

#include "analytics/messages/APMPBMessageRuntime.h"

platform::Value APMMessageContext(const NANOMessageBase* message) {
  if (message == nullptr) return platform::Value();
  std::optional<platform::Data> bytes = message->protoBuffer();
  return bytes ? platform::Value(std::move(*bytes)) : platform::Value();
}
