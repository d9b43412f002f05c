// The rollouts manager: capping of a state's assignments and of over-long parameter values, the
// persisted record and the JSON text of recorded errors, hex texts, and the reader of a
// persisted record line.
#include "crash/rollouts/ZIRCRSRemoteConfigManager.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json.h"

namespace zircrs_remote_config_manager_test {

using ::testing::IsEmpty;

// Records what the manager hands its delegate.
class RecordingPersistence : public ZIRCRSPersistenceLog {
 public:
  // Tests drive the rollouts manager through a fixture that joins a silent remote-config provider
  // to a recording persistence delegate. They feed it states, then inspect what it keeps, what it
  // hands the delegate and what it prints to standard output. Each update hands the delegate one
  // JSON line and a report ID, and the fixture parses that line back to get its rollouts array.
  // The tests pin the cap of 128 assignments, the cut of long values at UTF-16 offset 256, the hex
  // encoding of texts, the exact persisted line, and the decoder's refusal of malformed or
  // oversized lines.
  void updateRolloutsStateToPersistenceWithRollouts(const platform::Data& rollouts,
                                                    const std::string& reportID) override {
    std::lock_guard guard(mutex);
    persisted.emplace_back(rollouts.toString(), reportID);
  }
  void debugLogWithMessage(const std::string& message) override {
    std::lock_guard guard(mutex);
    messages.push_back(message);
  }

  // Both overrides take this lock before appending. The tests read the vectors without it, but
  // only after the update call has returned.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> persisted;
  std::vector<std::string> messages;
};

// Nothing calls back: the manager only holds its provider.
class SilentRemoteConfig : public ZAVArorovAvadozInterop {
 public:
  void registerRolloutsStateSubscriber(std::shared_ptr<ZIRRolloutsStateSubscriber>,
                                       const std::string&) override {}
};

// Each test builds a fresh fixture, so its records and messages start empty.
struct ManagerFixture {
  std::shared_ptr<RecordingPersistence> persistence = std::make_shared<RecordingPersistence>();
  std::shared_ptr<ZIRCRSRemoteConfigManager> manager =
      ZIRCRSRemoteConfigManager::initWithRemoteConfig(std::make_shared<SilentRemoteConfig>(),
                                                      persistence);

  // The report ID defaults to "report-1". The state is built from the list and passed to the
  // manager by reference.
  void update(const std::vector<std::shared_ptr<ZIRRolloutAssignment>>& assignments,
              const std::string& reportID = "report-1") {
    manager->updateRolloutsStateWithRolloutsState(
        *ZIRRolloutsState::initWithAssignmentList(assignments), reportID);
  }
  // The "rollouts" array of the last persisted record.
  platform::Array lastPersistedRollouts() const {
    // An empty array comes back when nothing was persisted, when the line fails to parse, or when
    // the top object has anything other than exactly one member. Callers then see a size of 0.
    if (persistence->persisted.empty()) return {};
    const auto parsed = platform::json::parse(persistence->persisted.back().first);
    if (!parsed || !parsed->isDictionary() || parsed->asDictionary()->size() != 1) return {};
    const platform::Array* rollouts = (*parsed->asDictionary())["rollouts"].asArray();
    return rollouts ? *rollouts : platform::Array();
  }
};

std::shared_ptr<ZIRRolloutAssignment> assignmentWithValue(std::string value,
                                                          std::string rolloutId = "r") {
  return ZIRRolloutAssignment::initWithRolloutId(std::move(rolloutId), "v", 1, "k",
                                                 std::move(value));
}

// The IDs "rollout-0", "rollout-1" and so on differ, so each assignment is a distinct object with
// distinct fields.
std::vector<std::shared_ptr<ZIRRolloutAssignment>> distinctAssignments(std::size_t count) {
  std::vector<std::shared_ptr<ZIRRolloutAssignment>> assignments;
  for (std::size_t i = 0; i < count; ++i) {
    assignments.push_back(assignmentWithValue("value", "rollout-" + std::to_string(i)));
  }
  return assignments;
}

std::string repeated(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(ZIRCRSRemoteConfigManagerTest, KeepsAtMost128AssignmentsAndSaysSoOnceWhenThereAreMore) {
  struct Case {
    std::size_t given;
    std::size_t kept;
    std::size_t messages;
  };
  // 129 keeps 128 and logs once, and exactly 128 logs nothing. 300 still logs a single message,
  // not one per dropped assignment.
  for (const Case& c : {Case{129, 128, 1}, Case{128, 128, 0}, Case{300, 128, 1}, Case{1, 1, 0}}) {
    SCOPED_TRACE(c.given);
    ManagerFixture fixture;
    fixture.update(distinctAssignments(c.given));
    EXPECT_EQ(fixture.manager->rolloutAssignment().size(), c.kept);
    ASSERT_EQ(fixture.persistence->persisted.size(), 1u);
    EXPECT_EQ(fixture.lastPersistedRollouts().size(), c.kept);
    const std::string message =
        "Rollouts excess the maximum number of assignments can pass to Zaruvika";
    EXPECT_EQ(fixture.persistence->messages, std::vector<std::string>(c.messages, message));
  }
}

TEST(ZIRCRSRemoteConfigManagerTest, CutsValuesLongerThan256CharactersAtUTF16Offset256) {
  const std::string smiley = "\xF0\x9F\x98\x80";  // outside the basic plane: two UTF-16 units
  const std::string combined = "e\xCC\x81";       // "e" and a combining accent: one character
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  };
  // The length check counts characters, but the cut falls at UTF-16 offset 256. So 200 smileys
  // (400 units, but only 200 characters) are kept whole. 257 smileys are cut to 128, since 128
  // smileys take 256 units. 257 accented letters (514 units) are likewise cut to 128.
  const Case cases[] = {
      {"257 ASCII", std::string(257, 'a'), std::string(256, 'a')},
      {"256 ASCII", std::string(256, 'a'), std::string(256, 'a')},
      {"200 two-unit characters", repeated(smiley, 200), repeated(smiley, 200)},
      {"256 characters of two code points", repeated(combined, 256), repeated(combined, 256)},
      {"257 characters of two code points", repeated(combined, 257), repeated(combined, 128)},
      {"257 two-unit characters", repeated(smiley, 257), repeated(smiley, 128)},
      // Offset 256 falls inside the pair of the 128th smiley: it is left out whole.
      {"a pair across the limit", "a" + repeated(smiley, 300), "a" + repeated(smiley, 127)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture fixture;
    const auto assignment = assignmentWithValue(c.value);
    // Stdout is captured because the over-long notice is printed there, not sent to the delegate.
    testing::internal::CaptureStdout();
    fixture.update({assignment});
    const std::string printed = testing::internal::GetCapturedStdout();
    // The cut is made on the caller's own object, and it is what is kept and persisted.
    EXPECT_EQ(assignment->parameterValue(), c.expected);
    ASSERT_EQ(fixture.manager->rolloutAssignment().size(), 1u);
    // The same pointer comes back: the manager keeps the caller's object, not a copy.
    EXPECT_EQ(fixture.manager->rolloutAssignment()[0], assignment);
    // The persisted value is the hex of the cut text, not of the original.
    EXPECT_EQ(*fixture.lastPersistedRollouts()[0]["parameter_value"].asString(),
              ZIRCRSwiftFileUtility::stringToHexConverterFor(c.expected));
    // Nothing is printed when no cut is made. When a cut is made, the printed line quotes the
    // original, uncut value.
    if (c.expected == c.value) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(
          printed,
          "\"Rollouts excess the maximum length of parameter value can pass to Zaruvika\" \"" +
              c.value + "\"\n");
    }
  }
}

TEST(ZIRCRSRemoteConfigManagerTest, PrintsAnOverLongValueQuotedWithItsSpecialCharactersEscaped) {
  ManagerFixture fixture;
  // A quote, a backslash and a newline lead the value, and the 300 x's push it over the limit.
  const std::string value = "say \"hi\"\\\n" + std::string(300, 'x');
  testing::internal::CaptureStdout();
  fixture.update({assignmentWithValue(value)});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\"Rollouts excess the maximum length of parameter value can pass to Zaruvika\" "
            "\"say \\\"hi\\\"\\\\\\n" +
                std::string(300, 'x') + "\"\n");
}

TEST(ZIRCRSRemoteConfigManagerTest, PersistsAndAnswersTheAssignmentsAsHexTextsAndNumbers) {
  ManagerFixture fixture;
  // Before any state: nothing persisted, an empty array for errors.
  EXPECT_EQ(fixture.manager->getRolloutAssignmentsEncodedJsonString(), "[]");
  EXPECT_THAT(fixture.persistence->persisted, IsEmpty());

  fixture.update({ZIRRolloutAssignment::initWithRolloutId("abc", "v/1", 7, "key", "\xC3\xA9")},
                 "the-report");
  ASSERT_EQ(fixture.persistence->persisted.size(), 1u);
  EXPECT_EQ(fixture.persistence->persisted[0].second, "the-report");
  // Member order inside the persisted object is free; each member's value is not.
  const platform::Value persisted = fixture.lastPersistedRollouts().at(0);
  // Texts are persisted as hex: "abc" becomes 616263 and "v/1" becomes 762f31. The template
  // version stays a number.
  EXPECT_EQ(persisted, platform::Value(platform::Dictionary{{"rollout_id", "616263"},
                                                            {"variant_id", "762f31"},
                                                            {"template_version", 7},
                                                            {"parameter_key", "6b6579"},
                                                            {"parameter_value", "c3a9"}}));
  // The type is checked on its own to pin that the version is written as an integer.
  EXPECT_EQ((*persisted.asDictionary())["template_version"].type(), platform::Value::Type::Int);
  // The text for errors: a bare array with its members sorted.
  EXPECT_EQ(fixture.manager->getRolloutAssignmentsEncodedJsonString(),
            R"([{"parameter_key":"6b6579","parameter_value":"c3a9","rollout_id":"616263",)"
            R"("template_version":7,"variant_id":"762f31"}])");

  // A later empty state replaces the list, and is persisted like any other.
  fixture.update({});
  ASSERT_EQ(fixture.persistence->persisted.size(), 2u);
  // The empty state's line is shown in full, with its empty rollouts array.
  EXPECT_EQ(fixture.persistence->persisted[1].first, R"({"rollouts":[]})");
  EXPECT_EQ(fixture.manager->getRolloutAssignmentsEncodedJsonString(), "[]");
  EXPECT_THAT(fixture.manager->rolloutAssignment(), IsEmpty());
  // These states trigger neither the cap message nor a cut.
  EXPECT_THAT(fixture.persistence->messages, IsEmpty());
}

// The persisted line is the JSON encoder's line of the encoded state, byte for byte, whatever
// the texts hold and whatever the template versions are.
TEST(ZIRCRSRemoteConfigManagerTest, ThePersistedLineIsTheEncodersLineByteForByte) {
  // The texts cover JSON escapes, an embedded NUL, control bytes, invalid UTF-8, characters
  // outside the basic plane, a line separator, and one text over 256 long. The NUL text's length
  // of 12 is given so that it is not cut short at the NUL.
  const std::string hostile[] = {
      "",
      "plain",
      "quote \" backslash \\ slash / tab \t newline \n",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f control",
      "\xff\xfe not UTF-8 \xc3",
      "\xF0\x9F\x98\x80 \xC3\xA9 \xE2\x80\xA8",
      std::string(300, 'x'),
  };
  // The versions include negatives and both int64 extremes.
  const std::int64_t versions[] = {0, 7, -2, INT64_MIN, INT64_MAX};
  // The list starts with the empty state. Each text then gives a one-assignment state whose other
  // fields are rotated texts. For example, i=0 gives rollout "", variant "plain", the quote text
  // as key and version 0.
  std::vector<std::vector<std::shared_ptr<ZIRRolloutAssignment>>> states = {{}};
  for (std::size_t i = 0; i < std::size(hostile); ++i) {
    const std::string& text = hostile[i];
    states.push_back({ZIRRolloutAssignment::initWithRolloutId(
        text, hostile[(i + 1) % std::size(hostile)], versions[i % std::size(versions)],
        hostile[(i + 2) % std::size(hostile)], text)});
  }
  std::vector<std::shared_ptr<ZIRRolloutAssignment>> all;
  for (const auto& state : states) all.insert(all.end(), state.begin(), state.end());
  // One more state holds all eight single assignments together.
  states.push_back(all);
  // This state sits exactly at the cap of 128.
  states.push_back(distinctAssignments(128));

  for (const auto& state : states) {
    SCOPED_TRACE(state.size());
    ManagerFixture fixture;
    testing::internal::CaptureStdout();
    fixture.update(state);
    // The printed notice is thrown away; the call only ends the capture.
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fixture.persistence->persisted.size(), 1u);
    // What the encoder writes of the state kept, in the manager's order.
    std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>> encoded;
    // The expected line is built from what the manager kept, so any cut or cap has already been
    // applied.
    for (const auto& assignment : fixture.manager->rolloutAssignment()) {
      encoded.push_back(ZIRCRSEncodedRolloutAssignment::initWithAssignment(*assignment));
    }
    // The flag gives the snake-case keys, such as rollout_id, that the persisted line uses.
    const auto expected = platform::json::write(platform::Value(
        ZIRCRSEncodedRolloutsState::initWithAssignments(encoded)->encode(/*snakeCaseKeys=*/true)));
    ASSERT_TRUE(expected);
    EXPECT_EQ(fixture.persistence->persisted[0].first, *expected);
  }

  // One line spelled out, so that the encoder's own form is pinned too.
  ManagerFixture fixture;
  // Traced by hand: "a\"b" gives 612262, "\\" gives 5c, the empty key stays "", and the three
  // bytes "/", NUL, 0xff give 2f00ff. The keys come in the encoder's order, unlike the sorted text
  // used for errors.
  fixture.update({ZIRRolloutAssignment::initWithRolloutId("a\"b", "\\", INT64_MIN, "",
                                                          std::string("/\0\xff", 3))});
  EXPECT_EQ(fixture.persistence->persisted.at(0).first,
            R"({"rollouts":[{"rollout_id":"612262","variant_id":"5c",)"
            R"("template_version":-9223372036854775808,"parameter_key":"",)"
            R"("parameter_value":"2f00ff"}]})");
}

TEST(ZIRCRSRemoteConfigManagerTest, HexOfATextIsItsUTF8BytesInLowerCase) {
  // The NUL byte survives only because the length of 3 is given.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "616263"},
      {"\xC3\xA9", "c3a9"},
      {std::string("\x00\xFF\x7F", 3), "00ff7f"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(ZIRCRSwiftFileUtility::stringToHexConverterFor(text), hex);
  }
}

TEST(ZIRCRSEncodedRolloutsStateTest, ReadsBackWhatTheManagerPersisted) {
  ManagerFixture fixture;
  fixture.update({ZIRRolloutAssignment::initWithRolloutId("abc", "v", -2, "k", "p")});
  // The decoder takes the raw line, and its fields come back as the hex texts that were persisted.
  const auto decoded = ZIRCRSEncodedRolloutsState::decode(fixture.persistence->persisted[0].first);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rollouts().size(), 1u);
  const auto& assignment = *decoded->rollouts()[0];
  EXPECT_EQ(assignment.rolloutId(), "616263");
  EXPECT_EQ(assignment.variantId(), "76");
  EXPECT_EQ(assignment.templateVersion(), -2);
  EXPECT_EQ(assignment.parameterKey(), "6b");
  EXPECT_EQ(assignment.parameterValue(), "70");
}

TEST(ZIRCRSEncodedRolloutsStateTest, RefusesALineThatIsNotARolloutsRecord) {
  const std::string member =
      R"({"rollout_id":"61","variant_id":"62","template_version":1,"parameter_key":"63","parameter_value":"64"})";
  std::string tooMany = R"({"rollouts":[)";
  // 129 members is one more than the cap.
  for (int i = 0; i < 129; ++i) tooMany += (i ? "," : "") + member;
  tooMany += "]}";
  // tooLong is an otherwise valid record whose extra padding member pushes it past
  // kMaxEncodedLength.
  std::string tooLong = R"({"rollouts":[)" + member + R"(],"padding":")" +
                        std::string(ZIRCRSEncodedRolloutsState::kMaxEncodedLength, 'x') + "\"}";
  // Refused lines: an empty line, a top level that is not an object, rollouts not an array, a
  // member that is not an object, missing fields, a version given as a string, fraction, boolean
  // or value above the int64 range, a non-string ID, too many members, too much length, and 100000
  // levels of nesting.
  const std::string refused[] = {
      "",
      "[]",
      R"({"rollouts":{}})",
      R"({"rollouts":[1]})",
      R"({"rollouts":[{"rollout_id":"61"}]})",
      R"({"rollouts":[{"rollout_id":"61","variant_id":"62","template_version":"1","parameter_key":"63","parameter_value":"64"}]})",
      R"({"rollouts":[{"rollout_id":"61","variant_id":"62","template_version":1.5,"parameter_key":"63","parameter_value":"64"}]})",
      R"({"rollouts":[{"rollout_id":"61","variant_id":"62","template_version":true,"parameter_key":"63","parameter_value":"64"}]})",
      R"({"rollouts":[{"rollout_id":"61","variant_id":"62","template_version":18446744073709551615,"parameter_key":"63","parameter_value":"64"}]})",
      R"({"rollouts":[{"rollout_id":1,"variant_id":"62","template_version":1,"parameter_key":"63","parameter_value":"64"}]})",
      tooMany,
      tooLong,
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& line : refused) {
    SCOPED_TRACE(line.substr(0, 120));
    EXPECT_FALSE(ZIRCRSEncodedRolloutsState::decode(line));
  }
  // The same member, once, and 128 times, are read.
  ASSERT_TRUE(ZIRCRSEncodedRolloutsState::decode(R"({"rollouts":[)" + member + "]}"));
  // Exactly 128 members, the cap, are still read.
  std::string most = R"({"rollouts":[)";
  for (int i = 0; i < 128; ++i) most += (i ? "," : "") + member;
  most += "]}";
  const auto decoded = ZIRCRSEncodedRolloutsState::decode(most);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rollouts().size(), 128u);
}

}  // namespace zircrs_remote_config_manager_test
