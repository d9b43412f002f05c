/*
 * Builds experiment snapshots and converts them to and from protobuf messages. A snapshot holds
 * one SDK name and its experiments keyed by ID, and each experiment holds flag messages keyed by
 * flag name. The factories check every input first; on a bad input they log a code at level 2
 * through the manager's monitor and return null. A snapshot copies each experiment it is given and
 * records its creation time. APMEForEachEncodedMessage walks raw wire bytes without building
 * messages, so shapeOfEncodedSnapshot can count the experiments and flags in an encoded snapshot,
 * or return nullopt if the bytes are malformed.
 */
#include "analytics/audiences/experiments/APMESnapshot.h"

#include <pb_decode.h>

#include <map>
#include <utility>

#include "analytics/audiences/experiments/APMEManager.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBFlags.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMServices.h"
#include "platform/date.h"

namespace {

using platform::Value;

// Experiment fields by index.
enum ExperimentField : std::int32_t { kExperimentID = 0, kExperimentFlags = 1 };
// The same lists by their numbers on the wire.
constexpr std::uint32_t kWireSnapshotExperiments = 2;
constexpr std::uint32_t kWireExperimentFlags = 2;

void logLine(std::int64_t code, const std::string& message, const platform::Array& contexts = {}) {
  APMEManager::monitor()->logWithLevel(2, code, message, contexts);
}

// The elements of a repeated message field as wrapper objects of that message; elements of
// another class are left out.
template <typename Message>
std::vector<std::shared_ptr<Message>> messagesOfArray(const NANOMessageBase& message,
                                                      std::int32_t index) {
  std::vector<std::shared_ptr<Message>> messages;
  // If the field has no array, the result is empty.
  const auto array = nano_get_array(&message, index, &Message::messageClass());
  if (!array) return messages;
  messages.reserve(array->size());
  for (const NanoObject& object : *array) {
    const auto* element = std::get_if<NanoMessagePtr>(&object);
    // Elements that are not messages are skipped, and the cast below drops messages of another
    // class.
    if (element == nullptr) continue;
    if (auto typed = std::dynamic_pointer_cast<Message>(*element)) {
      messages.push_back(std::move(typed));
    }
  }
  return messages;
}

// Wraps each message as a NanoObject in the same order, ready for nano_set_array.
template <typename Message>
NanoObjectArray objectArray(const std::vector<std::shared_ptr<Message>>& messages) {
  NanoObjectArray objects;
  objects.reserve(messages.size());
  for (const auto& message : messages) objects.emplace_back(NanoMessagePtr(message));
  return objects;
}

}  // namespace

// Calls each with the payload of every top-level field numbered fieldNumber and skips all other
// fields. It returns false on a malformed tag, on a field it cannot skip, or as soon as each
// returns false. An empty buffer returns true without any calls.
bool APMEForEachEncodedMessage(std::span<const std::uint8_t> message, std::uint32_t fieldNumber,
                               const std::function<bool(std::span<const std::uint8_t>)>& each) {
  pb_istream_t stream = pb_istream_from_buffer(message.data(), message.size());
  while (stream.bytes_left > 0) {
    pb_wire_type_t wireType = PB_WT_VARINT;
    std::uint32_t tag = 0;
    bool end = false;
    // The decoder refuses a zero tag as well.
    if (!pb_decode_tag(&stream, &wireType, &tag, &end) || tag == 0) return false;
    if (tag != fieldNumber) {
      if (!pb_skip_field(&stream, wireType)) return false;
      continue;
    }
    std::uint32_t length = 0;
    // A field with the wanted number but a non-length-delimited wire type fails the whole walk
    // instead of being skipped. Checking the length against bytes_left keeps the span inside the
    // buffer.
    if (wireType != PB_WT_STRING || !pb_decode_varint32(&stream, &length) ||
        length > stream.bytes_left) {
      return false;
    }
    // A stream over a buffer keeps its read position as its state.
    const auto* bytes = static_cast<const std::uint8_t*>(stream.state);
    // bytes is captured before pb_read moves the position past the payload, so the span starts at
    // the payload.
    if (!pb_read(&stream, nullptr, length) || !each({bytes, length})) return false;
  }
  return true;
}

APMEExperiment::APMEExperiment(Passkey, std::int64_t experimentID) : experimentID_(experimentID) {}

// Every flag is checked for null before any is added, so no partly built experiment is returned.
// addFlag can still drop a nameless flag, and a later flag with the same name replaces an earlier
// one.
std::shared_ptr<APMEExperiment> APMEExperiment::initWithExperimentID(
    const std::optional<std::int64_t>& experimentID,
    const std::optional<std::vector<std::shared_ptr<APMPBFlag>>>& flags) {
  if (!experimentID) {
    logLine(870000, "Cannot create an experiment without ID");
    return nullptr;
  }
  if (!flags) {
    logLine(870002, "Cannot create an experiment with invalid flags", {Value()});
    return nullptr;
  }
  for (const auto& flag : *flags) {
    if (!flag) {
      logLine(870003, "Cannot add non-flag into the experiment. Flag", {Value()});
      return nullptr;
    }
  }
  auto experiment = std::make_shared<APMEExperiment>(Passkey{}, *experimentID);
  for (const auto& flag : *flags) experiment->addFlag(flag);
  return experiment;
}

// A missing ID field becomes 0 and the flag list is always present, possibly empty, so codes
// 870000 and 870002 never come from this path.
std::shared_ptr<APMEExperiment> APMEExperiment::initWithProtobuf(const APMPBExperiment& proto) {
  const std::int64_t experimentID =
      nano_has_field(&proto, kExperimentID) ? nano_get_int32(&proto, kExperimentID) : 0;
  return initWithExperimentID(experimentID, messagesOfArray<APMPBFlag>(proto, kExperimentFlags));
}

// The order follows the dictionary's iteration order.
std::vector<std::shared_ptr<APMPBFlag>> APMEExperiment::flags() const {
  std::vector<std::shared_ptr<APMPBFlag>> flags;
  for (auto& [name, flag] : flagsByName_.dictionary()) flags.push_back(std::move(flag));
  return flags;
}

std::shared_ptr<APMPBFlag> APMEExperiment::flagWithName(const std::string& name) const {
  if (name.empty()) {
    logLine(870007, "Cannot retrieve a flag without a flag name");
    return nullptr;
  }
  return flagsByName_.objectForKey(name);
}

void APMEExperiment::addFlag(const std::shared_ptr<APMPBFlag>& flag) {
  if (!flag) {
    logLine(870004, "Cannot add empty flag into an experiment. ID", {Value(experimentID_)});
    return;
  }
  // A name of zero length is as unusable a key as no name: flagWithName refuses it.
  const auto name = nano_get_string(flag.get(), kAPMPBFlagName);
  if (!name || name->empty()) {
    logLine(870006, "Cannot add a flag without name into an experiment. ID",
            {Value(experimentID_)});
    return;
  }
  flagsByName_.setObject(flag, *name);
}

// The ID is narrowed to int32, the width initWithProtobuf reads it with.
std::shared_ptr<APMPBExperiment> APMEExperiment::proto() const {
  auto message = APMPBExperiment::initWithMessageInfo(nullptr);
  if (!message) return nullptr;
  nano_set_int32(message.get(), kExperimentID, static_cast<std::int32_t>(experimentID_));
  const NanoObjectArray flagObjects = objectArray(flags());
  nano_set_array(message.get(), kExperimentFlags, &flagObjects);
  return message;
}

// Goes back through the checking factory, so flags are re-added by name into a new experiment.
std::shared_ptr<APMEExperiment> APMEExperiment::copy() const {
  return initWithExperimentID(experimentID_, flags());
}

APMESnapshot::APMESnapshot(Passkey, std::string SDKName) : SDKName_(std::move(SDKName)) {}

// All checks run before anything is built. Duplicate experiment IDs in the list leave only the
// last one.
std::shared_ptr<APMESnapshot> APMESnapshot::initWithSDKName(
    const std::optional<std::string>& SDKName,
    const std::optional<std::vector<std::shared_ptr<APMEExperiment>>>& experiments) {
  if (!SDKName || SDKName->empty()) {
    logLine(840000, "Cannot create snapshot with an invalid SDK name",
            {SDKName ? Value(*SDKName) : Value()});
    return nullptr;
  }
  if (!experiments) {
    logLine(840001, "Cannot create snapshot with an experiment list of nil");
    return nullptr;
  }
  for (const auto& experiment : *experiments) {
    if (!experiment) {
      logLine(840002, "Cannot create snapshot with an invalid experiment", {Value()});
      return nullptr;
    }
  }
  auto snapshot = std::make_shared<APMESnapshot>(Passkey{}, *SDKName);
  for (const auto& experiment : *experiments) {
    auto copy = experiment->copy();
    // A single failed copy makes the whole snapshot null.
    if (!copy) return nullptr;
    snapshot->experimentsByExperimentID_.setObject(std::move(copy), experiment->experimentID());
  }
  // Seconds since 1970, taken at construction, so copies get a new time as well.
  snapshot->setTimestamp(platform::Date::now().timeIntervalSince1970());
  return snapshot;
}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithProtobuf(const APMPBSnapshot& proto) {
  // Only the last element of an ID survives in the snapshot, so only that one is made into an
  // experiment: a message repeating one ID many times costs no more than one experiment.
  std::map<std::int64_t, std::shared_ptr<APMPBExperiment>> lastOfID;
  for (auto& message : messagesOfArray<APMPBExperiment>(proto, APMPBSnapshotFields::kExperiments)) {
    const std::int64_t experimentID = nano_has_field(message.get(), kExperimentID)
                                          ? nano_get_int32(message.get(), kExperimentID)
                                          : 0;
    // Example: IDs 5, 7, 5 leave two entries, with 5 mapped to the third message. A missing ID
    // counts as 0.
    lastOfID.insert_or_assign(experimentID, std::move(message));
  }
  std::vector<std::shared_ptr<APMEExperiment>> experiments;
  experiments.reserve(lastOfID.size());
  for (const auto& [experimentID, message] : lastOfID) {
    // Experiments whose factory returns null are left out; the factory has already logged them.
    if (auto experiment = APMEExperiment::initWithProtobuf(*message)) {
      experiments.push_back(std::move(experiment));
    }
  }
  // A missing name reaches initWithSDKName as nullopt, which logs 840000 and returns null.
  return initWithSDKName(nano_get_string(&proto, APMPBSnapshotFields::kSDKName), experiments);
}

std::optional<APMESnapshotShape>
APMESnapshot::shapeOfEncodedSnapshot(std::span<const std::uint8_t> encoded) {
  // Example: two experiment entries holding 3 and 1 flags give experiments 2 and flags 4. Raw
  // entries are counted, including repeated IDs that initWithProtobuf would merge into one.
  APMESnapshotShape shape{.bytes = encoded.size()};
  const bool wellFormed = APMEForEachEncodedMessage(
      encoded, kWireSnapshotExperiments, [&shape](std::span<const std::uint8_t> experiment) {
        ++shape.experiments;
        // A malformed experiment makes the outer walk return false too, so the result is nullopt.
        return APMEForEachEncodedMessage(experiment, kWireExperimentFlags,
                                         [&shape](std::span<const std::uint8_t>) {
                                           ++shape.flags;
                                           return true;
                                         });
      });
  if (!wellFormed) return std::nullopt;
  return shape;
}

// The first experiment in experiments() order that holds the name wins. An empty name makes every
// experiment log 870007, and the result is null.
std::shared_ptr<APMPBFlag> APMESnapshot::flagByName(const std::string& name) const {
  for (const auto& experiment : experiments()) {
    if (auto flag = experiment->flagWithName(name)) return flag;
  }
  return nullptr;
}

void APMESnapshot::addFlag(const std::shared_ptr<APMPBFlag>& flag,
                           const std::optional<std::int64_t>& experimentID) {
  if (!experimentID) {
    logLine(840003, "Cannot add flag into empty experiment ID");
    return;
  }
  if (!flag) {
    logLine(840004, "Cannot add an invalid flag into a snapshot", {Value(*experimentID)});
    return;
  }
  if (const auto experiment = experimentsByExperimentID_.objectForKey(*experimentID)) {
    experiment->addFlag(flag);
    return;
  }
  // When no experiment has this ID, a new one is made for the flag. If the flag has no name it is
  // not added, but the empty experiment is still stored.
  if (auto experiment = APMEExperiment::initWithExperimentID(*experimentID, {{flag}})) {
    experimentsByExperimentID_.setObject(std::move(experiment), *experimentID);
  }
}

void APMESnapshot::addFlags(const std::vector<std::shared_ptr<APMPBFlag>>& flags,
                            const std::optional<std::int64_t>& experimentID) {
  // Each flag is added on its own. An absent ID logs 840003 once per flag, and an empty list does
  // nothing.
  for (const auto& flag : flags) addFlag(flag, experimentID);
}

std::vector<std::shared_ptr<APMEExperiment>> APMESnapshot::experiments() const {
  std::vector<std::shared_ptr<APMEExperiment>> experiments;
  for (auto& [experimentID, experiment] : experimentsByExperimentID_.dictionary()) {
    experiments.push_back(std::move(experiment));
  }
  return experiments;
}

std::shared_ptr<APMPBSnapshot> APMESnapshot::proto() const {
  auto message = APMPBSnapshot::initWithMessageInfo(nullptr);
  if (!message) return nullptr;
  nano_set_string_field(message.get(), APMPBSnapshotFields::kSDKName, SDKName_);
  std::vector<std::shared_ptr<APMPBExperiment>> experimentMessages;
  for (const auto& experiment : experiments()) {
    // Experiments whose message cannot be built are left out of the snapshot message.
    if (auto experimentMessage = experiment->proto()) {
      experimentMessages.push_back(std::move(experimentMessage));
    }
  }
  const NanoObjectArray experimentObjects = objectArray(experimentMessages);
  nano_set_array(message.get(), APMPBSnapshotFields::kExperiments, &experimentObjects);
  return message;
}

std::shared_ptr<APMESnapshot> APMESnapshot::copy() const {
  // The copy gets the current time, not this snapshot's timestamp.
  return initWithSDKName(SDKName_, experiments());
}
