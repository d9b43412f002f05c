// Experiments and snapshots: the refusals of their initialisers and flag additions, how
// flags and experiments are keyed, the copy rules, and the round trip through the wire form.

#include "analytics/audiences/experiments/APMESnapshot.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/messages/APMPBFlags.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/main_queue.h"

namespace APMESnapshot_test {

using analytics_test::ScopedMonitor;
using platform::Value;
using FlagList = std::vector<std::shared_ptr<APMPBFlag>>;
using ExperimentList = std::vector<std::shared_ptr<APMEExperiment>>;

// Builds a flag with a string name and an int64 value, both wrapped in platform::Value for
// flagWithNameAndValue.
std::shared_ptr<APMPBFlag> flag(const std::string& name, std::int64_t value) {
  return flagWithNameAndValue(Value(name), Value(value));
}

// Sets only the int64 value field, so the flag has a value but no name; the experiment initialiser
// leaves such a flag out and logs 870006.
std::shared_ptr<APMPBFlag> namelessFlag() {
  auto nameless = APMPBFlag::initWithMessageInfo(nullptr);
  nano_set_int64(nameless.get(), kAPMPBFlagInt64Value, 1);
  return nameless;
}

// The default argument is a present but empty list, so it does not trigger the "no flag list"
// refusal (870002).
std::shared_ptr<APMEExperiment> experiment(std::int64_t experimentID, const FlagList& flags = {}) {
  return APMEExperiment::initWithExperimentID(experimentID, flags);
}

// Keeps the order in which experiments() returns them, so the tests below compare that order as it
// is.
std::vector<std::int64_t> experimentIDs(const APMESnapshot& snapshot) {
  std::vector<std::int64_t> ids;
  for (const auto& each : snapshot.experiments()) ids.push_back(each->experimentID());
  return ids;
}

std::vector<std::string> flagNames(const APMEExperiment& experiment) {
  std::vector<std::string> names;
  for (const auto& each : experiment.flags()) {
    // A flag without a name shows up as "?", so a comparison fails visibly instead of the test
    // stopping.
    names.push_back(nano_get_string(each.get(), kAPMPBFlagName).value_or("?"));
  }
  return names;
}

std::optional<std::int64_t> flagInt(const std::shared_ptr<APMPBFlag>& flag) {
  // A missing flag gives nullopt, so EXPECT_EQ against a number fails cleanly instead of
  // dereferencing null.
  if (!flag) return std::nullopt;
  return flagValueObject(flag.get())->integerValue();
}

TEST(APMEExperimentTest, RefusedInitialisersLogTheirCodeAndGiveNull) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> experimentID;
    std::optional<FlagList> flags;
    std::int64_t code;
  };
  // Each case gets one argument wrong and expects the initialiser to give null and log that case's
  // code at level 2.
  const Case cases[] = {
      {"no ID", std::nullopt, FlagList{flag("a", 1)}, 870000},
      {"no flag list", 7, std::nullopt, 870002},
      {"null flag in the list", 7, FlagList{flag("a", 1), nullptr}, 870003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh monitor per case, so logged() only sees the lines of this case's call.
    ScopedMonitor monitor;
    EXPECT_EQ(APMEExperiment::initWithExperimentID(c.experimentID, c.flags), nullptr);
    // ASSERT rather than EXPECT, because lineWithCode is dereferenced on the next line.
    ASSERT_TRUE(monitor->logged(c.code));
    EXPECT_EQ(monitor->lineWithCode(c.code)->level, 2);
  }
}

TEST(APMEExperimentTest, FlagsAreKeyedByNameAndBadFlagsAreRefused) {
  ScopedMonitor monitor;
  // The input order is b, nameless, a, b, so both the drop and the replacement by the later "b"
  // (value 3) are exercised.
  const auto made = experiment(7, {flag("b", 1), namelessFlag(), flag("a", 2), flag("b", 3)});
  ASSERT_NE(made, nullptr);
  // The nameless flag is left out (870006); the second "b" replaces the first.
  EXPECT_TRUE(monitor->logged(870006));
  EXPECT_EQ(flagNames(*made), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(flagInt(made->flagWithName("b")), 3);
  EXPECT_EQ(made->flagWithName("c"), nullptr);

  // A null flag is refused with 870004; the check at the end shows that line carries the
  // experiment's ID (7) as its only context.
  made->addFlag(nullptr);
  EXPECT_TRUE(monitor->logged(870004));
  made->addFlag(flag("c", 4));
  EXPECT_EQ(flagInt(made->flagWithName("c")), 4);

  // Checked first so that the 870007 seen afterwards comes from the empty-name lookup and not from
  // an earlier step.
  EXPECT_FALSE(monitor->logged(870007));
  EXPECT_EQ(made->flagWithName(""), nullptr);
  EXPECT_TRUE(monitor->logged(870007));
  const auto line = monitor->lineWithCode(870004);
  ASSERT_EQ(line->contexts.size(), 1u);
  EXPECT_EQ(line->contexts[0], Value(7));
}

TEST(APMEExperimentTest, WireFormRoundTripsAndAMissingIDIsZero) {
  const auto original =
      experiment(42, {flag("x", 5), flagWithNameAndValue(Value("y"), Value(1.5))});
  const auto bytes = original->proto()->protoBuffer();
  // protoBuffer's result is checked before it is dereferenced for decoding.
  ASSERT_TRUE(bytes);
  const auto decoded = APMPBExperiment::initWithBuffer(&*bytes);
  ASSERT_NE(decoded, nullptr);
  const auto back = APMEExperiment::initWithProtobuf(*decoded);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->experimentID(), 42);
  EXPECT_EQ(flagInt(back->flagWithName("x")), 5);
  // The "y" flag holds a double, so it is compared as a Value; flagInt reads only integer values.
  EXPECT_EQ(flagValueObject(back->flagWithName("y").get()), Value(1.5));

  // An experiment without field 1 stands for a launched feature.
  nano_clear_field(decoded.get(), 0);
  // Field index 0 is wire field 1, the experiment ID; with it cleared the decoded ID reads as 0
  // and the flags survive.
  const auto launched = APMEExperiment::initWithProtobuf(*decoded);
  ASSERT_NE(launched, nullptr);
  EXPECT_EQ(launched->experimentID(), 0);
  EXPECT_EQ(flagNames(*launched), (std::vector<std::string>{"x", "y"}));
}

TEST(APMEExperimentTest, CopyIsIndependentOfTheOriginal) {
  const auto original = experiment(3, {flag("a", 1)});
  const auto copy = original->copy();
  // Adding to the original after copying must not reach the copy, which keeps only "a".
  original->addFlag(flag("b", 2));
  EXPECT_EQ(copy->experimentID(), 3);
  EXPECT_EQ(flagNames(*copy), (std::vector<std::string>{"a"}));
}

TEST(APMESnapshotTest, RefusedInitialisersLogTheirCodeAndGiveNull) {
  struct Case {
    const char* name;
    std::optional<std::string> SDKName;
    std::optional<ExperimentList> experiments;
    std::int64_t code;
  };
  // A missing name and an empty name are refused with the same code, 840000.
  const Case cases[] = {
      {"no name", std::nullopt, ExperimentList{}, 840000},
      {"empty name", "", ExperimentList{}, 840000},
      {"no experiment list", "sdk", std::nullopt, 840001},
      {"null experiment", "sdk", ExperimentList{experiment(1), nullptr}, 840002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMonitor monitor;
    EXPECT_EQ(APMESnapshot::initWithSDKName(c.SDKName, c.experiments), nullptr);
    ASSERT_TRUE(monitor->logged(c.code));
    EXPECT_EQ(monitor->lineWithCode(c.code)->level, 2);
  }
}

TEST(APMESnapshotTest, KeepsCopiesOfItsExperimentsByID) {
  // The manual clock pins "now", which the snapshot takes as its timestamp at initialisation:
  // 1'700'000'000 s.
  testing_support::ManualClockScope clock;
  const auto first = experiment(9, {flag("a", 1)});
  const auto snapshot =
      APMESnapshot::initWithSDKName("sdk", ExperimentList{first, experiment(2), experiment(9)});
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->SDKName(), "sdk");
  EXPECT_EQ(snapshot->timestamp(), 1'700'000'000);
  EXPECT_FALSE(snapshot->manuallyActivated());
  // The later experiment 9 replaced the earlier one, and the stored ones are copies.
  EXPECT_EQ(experimentIDs(*snapshot), (std::vector<std::int64_t>{2, 9}));
  // Flag "a" sat on the first experiment 9, which the flagless later 9 replaced, so it is gone.
  EXPECT_EQ(snapshot->flagByName("a"), nullptr);
  // The snapshot stored a copy of first, so a flag added to first afterwards stays invisible to
  // it.
  first->addFlag(flag("b", 1));
  EXPECT_EQ(snapshot->flagByName("b"), nullptr);
}

TEST(APMESnapshotTest, AddingFlagsFillsOrMakesTheExperiment) {
  ScopedMonitor monitor;
  const auto snapshot = APMESnapshot::initWithSDKName("sdk", ExperimentList{experiment(1)});
  // A flag without an experiment ID is refused with 840003.
  snapshot->addFlag(flag("a", 1), std::nullopt);
  EXPECT_TRUE(monitor->logged(840003));
  // A null flag for ID 1 is refused with 840004, and the line names the ID as its context.
  snapshot->addFlag(nullptr, 1);
  ASSERT_TRUE(monitor->logged(840004));
  EXPECT_EQ(monitor->lineWithCode(840004)->contexts, platform::Array{Value(1)});

  // Experiment 1 exists, so these flags are added to it.
  snapshot->addFlags({flag("a", 1), flag("b", 2)}, 1);
  // No experiment 5 exists yet, so adding the flag makes one; the IDs become {1, 5}.
  snapshot->addFlag(flag("c", 3), 5);
  EXPECT_EQ(experimentIDs(*snapshot), (std::vector<std::int64_t>{1, 5}));
  EXPECT_EQ(flagInt(snapshot->flagByName("b")), 2);
  EXPECT_EQ(flagInt(snapshot->flagByName("c")), 3);
  EXPECT_EQ(snapshot->flagByName("d"), nullptr);
  // Index 0 is experiment 1, given the IDs {1, 5} checked above.
  EXPECT_EQ(flagNames(*snapshot->experiments()[0]), (std::vector<std::string>{"a", "b"}));
}

TEST(APMESnapshotTest, CopyHasANewTimestampAndNoManualFlag) {
  testing_support::ManualClockScope clock;
  const auto snapshot =
      APMESnapshot::initWithSDKName("sdk", ExperimentList{experiment(4, {flag("a", 1)})});
  // The copy ignores the timestamp of 5 and the manual flag set here: it takes the clock's time
  // after the 60 s step, 1'700'000'060.
  snapshot->setTimestamp(5);
  snapshot->setManuallyActivated(true);
  clock.advance(60);
  const auto copy = snapshot->copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->SDKName(), "sdk");
  EXPECT_EQ(copy->timestamp(), 1'700'000'060);
  EXPECT_FALSE(copy->manuallyActivated());
  EXPECT_EQ(experimentIDs(*copy), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(flagInt(copy->flagByName("a")), 1);
}

TEST(APMESnapshotTest, WireFormHoldsNameAndExperimentsOnly) {
  const auto snapshot = APMESnapshot::initWithSDKName(
      "sdk", ExperimentList{experiment(0, {flag("l", 1)}), experiment(7, {flag("x", 2)})});
  // Manual activation is not part of the wire form, so the decoded snapshot reads false.
  snapshot->setManuallyActivated(true);
  const auto bytes = snapshot->proto()->protoBuffer();
  ASSERT_TRUE(bytes);
  const auto decoded = APMPBSnapshot::initWithBuffer(&*bytes);
  ASSERT_NE(decoded, nullptr);
  const auto back = APMESnapshot::initWithProtobuf(*decoded);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->SDKName(), "sdk");
  EXPECT_FALSE(back->manuallyActivated());
  EXPECT_EQ(experimentIDs(*back), (std::vector<std::int64_t>{0, 7}));
  EXPECT_EQ(flagInt(back->flagByName("x")), 2);

  // Of two elements with one ID, the later one is the experiment.
  const auto earlier = experiment(7, {flag("old", 1)})->proto();
  const auto later = experiment(7, {flag("new", 2)})->proto();
  // Field index 1 holds the repeated experiments; two elements with ID 7 are written in place of
  // the list decoded above.
  const NanoObjectArray repeated{NanoMessagePtr(earlier), NanoMessagePtr(later)};
  nano_set_array(decoded.get(), 1, &repeated);
  const auto replaced = APMESnapshot::initWithProtobuf(*decoded);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(experimentIDs(*replaced), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(flagNames(*replaced->experiments()[0]), (std::vector<std::string>{"new"}));

  // A message without a name makes no snapshot.
  ScopedMonitor monitor;
  // Index 0 is the SDK name; without it, decoding is refused with the same code as the
  // initialiser, 840000.
  nano_clear_field(decoded.get(), 0);
  EXPECT_EQ(APMESnapshot::initWithProtobuf(*decoded), nullptr);
  EXPECT_TRUE(monitor->logged(840000));
}

// The shape is read off the wire as the decoder would meet it, and bytes that are not a
// well-formed snapshot down to its flag lists have none.
TEST(APMESnapshotTest, ShapeCountsExperimentsAndFlagsOnTheWire) {
  const auto bytes = [](const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  // Builds a length-delimited field from one key byte and one length byte; a single length byte is
  // a valid varint only for values shorter than 128 bytes.
  const auto field = [](char key, const std::string& value) {
    return std::string(1, key) + static_cast<char>(value.size()) + value;
  };
  // Experiment 1 with flags "a" and "b", experiment 2 without flags.
  const std::string two = field('\x12', "\x08\x01" + field('\x12', field('\x0a', "a")) +
                                            field('\x12', field('\x0a', "b"))) +
                          field('\x12', "\x08\x02");
  // A shape of nullopt means the bytes are rejected; the pair holds the expected counts of
  // experiments and of flags summed over all experiments.
  struct Case {
    const char* name;
    std::string encoded;
    std::optional<std::pair<std::size_t, std::size_t>> shape;
  };
  // The rejected cases put the experiments field (key 0x10) or a flag field in varint form instead
  // of length-delimited, declare 5 bytes when one follows, use field number 0, or open a group
  // (wire type 3).
  const Case cases[] = {
      {"nothing", "", std::pair{0, 0}},
      {"a name only", field('\x0a', "sdk"), std::pair{0, 0}},
      {"two experiments, two flags", field('\x0a', "sdk") + two, std::pair{2, 2}},
      // A varint, a 64-bit and a 32-bit field of no meaning here.
      {"unknown fields",
       std::string("\x48\x05\x51", 3) + std::string(8, '\0') + "\x5d" + std::string(4, '\0') + two,
       std::pair{2, 2}},
      {"an experiment as a number", std::string("\x10\x05", 2), std::nullopt},
      {"a flag as a number", field('\x12', std::string("\x10\x01", 2)), std::nullopt},
      {"a length past the end", std::string("\x12\x05\x08", 3), std::nullopt},
      {"a zero tag", std::string("\x00\x00", 2), std::nullopt},
      {"a group", std::string("\x1b\x1c", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shape = APMESnapshot::shapeOfEncodedSnapshot(bytes(c.encoded));
    ASSERT_EQ(shape.has_value(), c.shape.has_value());
    if (!shape) continue;
    // bytes equals the full input length even with unknown fields, so the whole buffer is counted.
    EXPECT_EQ(shape->bytes, c.encoded.size());
    EXPECT_EQ(shape->experiments, c.shape->first);
    EXPECT_EQ(shape->flags, c.shape->second);
  }

  // Against what the decoder makes of a real snapshot.
  const auto made = APMESnapshot::initWithSDKName(
      "sdk", ExperimentList{experiment(1, {flag("a", 1), flag("b", 2)}), experiment(0)});
  const auto encoded = made->proto()->protoBuffer();
  // Real encoder output must give the same counts: two experiments, and two flags, all of them on
  // experiment 1.
  const auto shape = APMESnapshot::shapeOfEncodedSnapshot(encoded->vector());
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->experiments, 2u);
  EXPECT_EQ(shape->flags, 2u);
}

}  // namespace APMESnapshot_test
