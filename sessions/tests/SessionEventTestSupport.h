// Test helpers for the session-start event: a fixed time, fixed network probes, application
// facts from a chosen information dictionary and environment, a first session, and a writer of
// protobuf wire bytes for golden messages built independently of the encoder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"
#include "sessions/core/SessionInfo.h"
#include "sessions/core/Time.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/event/NetworkInfo.h"
#include "sessions/event/SessionStartEvent.h"

namespace session_event_testing {

// 2023-11-14 22:13:20 UTC, a whole second.
inline constexpr std::int64_t kTimestampMicroseconds = 1'700'000'000'000'000;
// Used both to build events and in expected printed text, so tests compare against this same
// constant.
inline constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
inline constexpr const char* kSessionID = "4f5a2e0c9b8d47e1a3c6b2d1e0f9a8b7";

// Every event built with it carries the same timestamp, kTimestampMicroseconds unless another is
// given.
class FixedTime : public TimeProvider {
 public:
  explicit FixedTime(std::int64_t microseconds = kTimestampMicroseconds)
      : microseconds_(microseconds) {}
  std::int64_t timestampMicroseconds() const override { return microseconds_; }

 private:
  std::int64_t microseconds_;
};

class FixedNetworkInfo : public NetworkInfoProtocol {
 public:
  // Fixed probe answers, so that the event's network fields do not depend on the machine running
  // the test.
  std::int32_t networkType() const override { return -1; }
  std::string mobileSubtype() const override { return ""; }
};

// By default the environment is empty and the dictionary gives short version 1.2 and build 34,
// which the printed layout test expects; pass std::nullopt for no dictionary.
inline std::shared_ptr<ApplicationInfo>
makeApplicationInfo(std::map<std::string, std::string> environment = {},
                    std::optional<platform::Dictionary> info = platform::Dictionary{
                        {"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "34"}}) {
  return std::make_shared<ApplicationInfo>(kAppID, std::make_shared<FixedNetworkInfo>(),
                                           std::move(environment), std::move(info));
}

// A first session: its identifier is also its first session identifier, and its index is 0.
inline SessionInfo firstSession() {
  SessionInfo session;
  session.sessionId = kSessionID;
  session.firstSessionId = kSessionID;
  session.shouldDispatchEvents = true;
  session.sessionIndex = 0;
  return session;
}

inline std::shared_ptr<SessionStartEvent>
makeEvent(const SessionInfo& session = firstSession(),
          const std::shared_ptr<ApplicationInfo>& appInfo = makeApplicationInfo()) {
  // appInfo is dereferenced, so it must not be null.
  return std::make_shared<SessionStartEvent>(session, *appInfo, FixedTime());
}

// Protobuf wire bytes written by hand: keys, varints, length-delimited fields.
class Wire {
 public:
  // Wire type 0: the key, then the value as a varint.
  Wire& varint(int field, std::uint64_t value) {
    key(field, 0);
    raw(value);
    return *this;
  }
  // Wire type 2: the key, the length as a varint, then the raw bytes.
  Wire& bytes(int field, std::string_view value) {
    key(field, 2);
    raw(value.size());
    bytes_.append(value);
    return *this;
  }
  // An embedded message is written as a length-delimited field holding the inner writer's bytes.
  Wire& message(int field, const Wire& inner) { return bytes(field, inner.bytes_); }
  Wire& fixed64(int field, std::uint64_t value) {
    key(field, 1);
    // Wire type 1: eight bytes, lowest byte first.
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  // Field number shifted left by three with the wire type in the low three bits; for example field
  // 1 of type 2 gives 0x0A.
  void key(int field, int wireType) { raw(static_cast<std::uint64_t>(field) << 3 | wireType); }
  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last; for
  // example 300 is written as 0xAC 0x02.
  void raw(std::uint64_t value) {
    while (value >= 0x80) {
      bytes_.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<char>(value));
  }
  std::string bytes_;
};

}  // namespace session_event_testing
