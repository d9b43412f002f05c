#include "sessions/event/ZIRSESEncoding.h"

#include <pb_encode.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/Protos/kct.pb.h"
#include "platform/data.h"
#include "sessions/tests/SessionEventTestSupport.h"

namespace zirses_encoding_test {

using session_event_testing::makeEvent;
using session_event_testing::Wire;

platform::Data data(const Wire& wire) { return platform::Data::fromString(wire.str()); }

TEST(ZIRSESSetBytesTest, NoTextGivesAnEmptyBlockAndTheBytesComeBackAsTheyWere) {
  struct Case {
    std::optional<std::string_view> text;
    std::string expected;
  } const cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"abc", "abc"},
      {std::string_view("a\0b", 3), std::string("a\0b", 3)},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  // One field throughout: each setting frees the block before it (the leak check sees it).
  RDTCORByteArray* field = nullptr;
  for (const Case& c : cases) {
    ZIRSESSetBytes(field, c.text);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->size, c.expected.size());
    EXPECT_EQ(RDTCORStringFromBytes(field), c.expected);
  }
  RDTCORBytesRelease(field);
  EXPECT_EQ(RDTCORStringFromBytes(nullptr), "");
  EXPECT_EQ(ZIRSESPlatformInfoTag(), 6);
}

// A payload callback that refuses on the counting pass or on the writing pass.
bool refuseWhileCounting(pb_ostream_t* stream, const pb_field_t*, void* const*) {
  if (stream->callback == nullptr) PB_RETURN_ERROR(stream, "payload refused");
  return true;
}
bool refuseWhileWriting(pb_ostream_t* stream, const pb_field_t*, void* const*) {
  return stream->callback == nullptr;
}

TEST(ZIRSESEncodeMessageTest, EachPassReportsItsFailureWithTheEncodersText) {
  struct Case {
    bool (*callback)(pb_ostream_t*, const pb_field_t*, void* const*);
    std::string text;
  } const cases[] = {
      {&refuseWhileCounting, "Error in nanopb encoding to get size: payload refused"},
      {&refuseWhileWriting, "Error in nanopb encoding: callback error"},
  };
  for (const Case& c : cases) {
    KCTEvent message = KCTEvent_init_zero;
    message.payload.funcs.encode = c.callback;
    platform::ErrorPtr error;
    EXPECT_EQ(ZIRSESEncodeMessage(KCTEvent_fields, &message, &error), std::nullopt) << c.text;
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->domain(), "ZIRSESEncodeError");
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(error->localizedDescription(), c.text);
  }
  const pb_ostream_t fresh = PB_OSTREAM_SIZING;
  EXPECT_EQ(ZIRSESEncodeErrorText(fresh), "(none)");

  // Success leaves the error alone.
  KCTEvent plain = KCTEvent_init_zero;
  plain.has_event_code = true;
  plain.event_code = 5;
  platform::ErrorPtr untouched;
  EXPECT_EQ(ZIRSESEncodeMessage(KCTEvent_fields, &plain, &untouched),
            platform::Data::fromString("\x58\x05"));
  EXPECT_EQ(untouched, nullptr);
}

// Decoding follows protobuf where bytes repeat or come in an unexpected shape: the last string
// wins, a sub-message that comes twice is merged, the member this program never fills is
// skipped, and a cut message is an error that keeps what came before it. The leak checker
// shows that every block replaced along the way is freed.
TEST(ZIRSESDecodeTest, RepeatedMergedSkippedAndCutFieldsFollowProtobuf) {
  const Wire bytes = Wire()
                         .message(2, Wire().bytes(1, "first").varint(8, 4))
                         .message(2, Wire().bytes(1, "second").bytes(3, ""))
                         .message(3, Wire()
                                         .message(5, Wire().bytes(1, "other platform"))
                                         .message(6, Wire().bytes(1, "1.2").bytes(1, "1.3"))
                                         .message(5, Wire().bytes(3, "9")));
  std::string errorText;
  const ZIRSESDecodedSessionEvent event = ZIRSESDecodeSessionEvent(data(bytes), &errorText);
  EXPECT_EQ(errorText, "");
  EXPECT_EQ(RDTCORStringFromBytes(event->session_data.session_id), "second");
  EXPECT_EQ(event->session_data.session_index, 4);
  ASSERT_NE(event->session_data.ziruzada_installation_id, nullptr);
  EXPECT_EQ(event->application_info.which_platform_info, 6);
  EXPECT_EQ(RDTCORStringFromBytes(
                event->application_info.platform_info.apple_app_info.bundle_short_version),
            "1.3");

  // The session's strings arrive, then the application's claims more bytes than there are.
  const std::string cut = Wire().message(2, Wire().bytes(1, "kept")).str() + "\x1a\x7f\x0a";
  const ZIRSESDecodedSessionEvent partial =
      ZIRSESDecodeSessionEvent(platform::Data::fromString(cut), &errorText);
  EXPECT_NE(errorText, "");
  EXPECT_EQ(RDTCORStringFromBytes(partial->session_data.session_id), "kept");
}

// Every prefix of a real event, and a length that claims far more than the input holds, decode
// without a crash, a leak or an allocation of the claimed size.
TEST(ZIRSESDecodeTest, EveryPrefixOfAnEventAndHugeLengthClaimsAreSafe) {
  const auto full = makeEvent();
  full->setInstallationID("installation");
  full->setAuthenticationToken("token");
  const std::string bytes = full->transportBytes().toString();
  std::size_t failures = 0;
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    std::string errorText;
    ZIRSESDecodeSessionEvent(platform::Data::fromString(bytes.substr(0, length)), &errorText);
    if (!errorText.empty()) ++failures;
  }
  EXPECT_GT(failures, bytes.size() / 2);

  std::string errorText;
  ZIRSESDecodeSessionEvent(platform::Data::fromString("\x12\xff\xff\xff\xff\x0f\x0a"), &errorText);
  EXPECT_NE(errorText, "");
}

}  // namespace zirses_encoding_test
