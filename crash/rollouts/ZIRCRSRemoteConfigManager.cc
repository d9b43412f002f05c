/*
 * Keeps the rollout assignments that a remote-configuration provider reports, limited in count and
 * in parameter-value length, and turns them into JSON for persistence and for reports. An update
 * filters, trims and stores the list under lock_, then builds a compact line with encodeRollouts
 * and hands it, with the report ID, to the persistence log. The encoded forms hold every text as
 * hex, so the JSON holds only hex digits and the template version. Decoding reads such a line back
 * but does not undo the hex. Reads take lock_ because an update cuts values of assignment objects
 * that the provider's state shares.
 */
#include "crash/rollouts/ZIRCRSRemoteConfigManager.h"

#include <charconv>
#include <cstdio>
#include <span>

#include "platform/hex.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

// Both tables list the same five fields in the same order, and encode and decode index them alike,
// with index 2 being the numeric template version.
constexpr const char* kSnakeKeys[] = {"rollout_id", "variant_id", "template_version",
                                      "parameter_key", "parameter_value"};
constexpr const char* kCamelKeys[] = {"rolloutId", "variantId", "templateVersion", "parameterKey",
                                      "parameterValue"};

// The text as a quoted literal with its quote, backslash and control characters escaped, so
// that what the developer reads on the console shows where the value starts and ends.
std::string debugQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
    case '"':
      quoted += "\\\"";
      break;
    case '\\':
      quoted += "\\\\";
      break;
    case '\n':
      quoted += "\\n";
      break;
    case '\r':
      quoted += "\\r";
      break;
    case '\t':
      quoted += "\\t";
      break;
    case '\0':
      quoted += "\\0";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
        quoted += escaped;
      } else {
        quoted += c;
      }
    }
  }
  quoted += '"';
  return quoted;
}

// Each UTF-8 byte of the text as two lower-case hex digits, at the end of `out`.
template <typename Bytes> void appendHex(Bytes& out, std::string_view text) {
  // The buffer grows by two characters per byte and the digits are written in place after the old
  // end, so "ab" adds the four characters "6162".
  const std::size_t at = out.size();
  out.resize(at + 2 * text.size());
  platform::hex::encodeInto(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      std::span(reinterpret_cast<char*>(out.data()) + at, 2 * text.size()));
}

// The bytes are copied as they are, so only text that needs no JSON escaping may pass through
// here.
void appendText(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

// --- ZIRCRSEncodedRolloutAssignment ---

ZIRCRSEncodedRolloutAssignment::ZIRCRSEncodedRolloutAssignment(std::string rolloutId,
                                                               std::string variantId,
                                                               std::int64_t templateVersion,
                                                               std::string parameterKey,
                                                               std::string parameterValue)
    : rolloutId_(std::move(rolloutId)), variantId_(std::move(variantId)),
      templateVersion_(templateVersion), parameterKey_(std::move(parameterKey)),
      parameterValue_(std::move(parameterValue)) {}

std::shared_ptr<ZIRCRSEncodedRolloutAssignment>
ZIRCRSEncodedRolloutAssignment::initWithAssignment(const ZIRRolloutAssignment& assignment) {
  // Each of the four texts is hex-encoded, and the template version is kept as a number.
  return initWithRolloutId(
      ZIRCRSwiftFileUtility::stringToHexConverterFor(assignment.rolloutId()),
      ZIRCRSwiftFileUtility::stringToHexConverterFor(assignment.variantId()),
      assignment.templateVersion(),
      ZIRCRSwiftFileUtility::stringToHexConverterFor(assignment.parameterKey()),
      ZIRCRSwiftFileUtility::stringToHexConverterFor(assignment.parameterValue()));
}

std::shared_ptr<ZIRCRSEncodedRolloutAssignment> ZIRCRSEncodedRolloutAssignment::initWithRolloutId(
    std::string rolloutId, std::string variantId, std::int64_t templateVersion,
    std::string parameterKey, std::string parameterValue) {
  return std::shared_ptr<ZIRCRSEncodedRolloutAssignment>(new ZIRCRSEncodedRolloutAssignment(
      std::move(rolloutId), std::move(variantId), templateVersion, std::move(parameterKey),
      std::move(parameterValue)));
}

platform::Dictionary ZIRCRSEncodedRolloutAssignment::encode(bool snakeCaseKeys) const {
  const char* const* keys = snakeCaseKeys ? kSnakeKeys : kCamelKeys;
  platform::Dictionary encoded;
  encoded.reserve(5);
  encoded.set(keys[0], rolloutId_);
  encoded.set(keys[1], variantId_);
  encoded.set(keys[2], templateVersion_);
  encoded.set(keys[3], parameterKey_);
  encoded.set(keys[4], parameterValue_);
  return encoded;
}

std::shared_ptr<ZIRCRSEncodedRolloutAssignment>
ZIRCRSEncodedRolloutAssignment::decode(const platform::Dictionary& value, bool snakeCaseKeys) {
  const char* const* keys = snakeCaseKeys ? kSnakeKeys : kCamelKeys;
  // The texts are the fields at indexes 0, 1, 3 and 4; index 2 is checked separately as a number.
  const std::string* texts[4] = {};
  const char* const textKeys[4] = {keys[0], keys[1], keys[3], keys[4]};
  for (int i = 0; i < 4; ++i) {
    texts[i] = value.findString(textKeys[i]);
    // A field that is missing or is not a string rejects the whole assignment.
    if (texts[i] == nullptr) return nullptr;
  }
  const platform::Value* version = value.find(keys[2]);
  // A whole number only: a Boolean or a fraction is not a template version.
  if (version == nullptr || (version->type() != platform::Value::Type::Int &&
                             version->type() != platform::Value::Type::UInt)) {
    return nullptr;
  }
  // Texts are taken as they are, so a line written by encodeRollouts decodes to hex strings rather
  // than to the original texts.
  const std::optional<std::int64_t> templateVersion = version->asInt();
  if (!templateVersion) return nullptr;
  return initWithRolloutId(*texts[0], *texts[1], *templateVersion, *texts[2], *texts[3]);
}

// --- ZIRCRSEncodedRolloutsState ---

std::shared_ptr<ZIRCRSEncodedRolloutsState> ZIRCRSEncodedRolloutsState::initWithAssignments(
    std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>> assignments) {
  return std::shared_ptr<ZIRCRSEncodedRolloutsState>(
      new ZIRCRSEncodedRolloutsState(std::move(assignments)));
}

// This gives the same {"rollouts": [...]} shape that decode reads, when snake-case keys are
// chosen.
platform::Dictionary ZIRCRSEncodedRolloutsState::encode(bool snakeCaseKeys) const {
  platform::Array rollouts;
  rollouts.reserve(rollouts_.size());
  for (const auto& assignment : rollouts_) rollouts.emplace_back(assignment->encode(snakeCaseKeys));
  return platform::Dictionary{{"rollouts", platform::Value(std::move(rollouts))}};
}

std::shared_ptr<ZIRCRSEncodedRolloutsState>
ZIRCRSEncodedRolloutsState::decode(std::string_view json) {
  // The length is checked before parsing, so an oversized input is never parsed.
  if (json.size() > kMaxEncodedLength) return nullptr;
  const std::optional<platform::Value> parsed = platform::json::parse(json);
  if (!parsed || !parsed->isDictionary()) return nullptr;
  const platform::Value* rollouts = parsed->asDictionary()->find("rollouts");
  const platform::Array* list = rollouts ? rollouts->asArray() : nullptr;
  // A missing or non-array "rollouts", or a list longer than kMaxAssignments, rejects the input.
  if (list == nullptr || list->size() > kMaxAssignments) return nullptr;
  std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>> assignments;
  assignments.reserve(list->size());
  for (const platform::Value& element : *list) {
    const platform::Dictionary* fields = element.asDictionary();
    auto assignment =
        fields ? ZIRCRSEncodedRolloutAssignment::decode(*fields, /*snakeCaseKeys=*/true) : nullptr;
    // One bad element rejects the whole state, so no partial state is ever returned.
    if (!assignment) return nullptr;
    assignments.push_back(std::move(assignment));
  }
  return initWithAssignments(std::move(assignments));
}

// --- ZIRCRSwiftFileUtility ---

std::string ZIRCRSwiftFileUtility::stringToHexConverterFor(std::string_view string) {
  return platform::hex::encode(string);
}

// --- ZIRCRSRemoteConfigManager ---

std::shared_ptr<ZIRCRSRemoteConfigManager> ZIRCRSRemoteConfigManager::initWithRemoteConfig(
    std::shared_ptr<ZAVArorovAvadozInterop> remoteConfig,
    std::shared_ptr<ZIRCRSPersistenceLog> persistenceDelegate) {
  return std::shared_ptr<ZIRCRSRemoteConfigManager>(
      new ZIRCRSRemoteConfigManager(std::move(remoteConfig), std::move(persistenceDelegate)));
}

void ZIRCRSRemoteConfigManager::updateRolloutsStateWithRolloutsState(
    const ZIRRolloutsState& rolloutsState, const std::string& reportID) {
  {
    // The lock is released before encodeRollouts runs, because that method takes lock_ itself.
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<ZIRRolloutAssignment>> assignments;
    // The set has no defined order, so when the list is cut to maxRolloutAssignments, which
    // assignments survive is unspecified.
    for (const auto& assignment : rolloutsState.assignments()) {
      if (assignment) assignments.push_back(assignment);
    }
    if (assignments.size() > maxRolloutAssignments) {
      if (persistenceDelegate_) {
        persistenceDelegate_->debugLogWithMessage(
            "Rollouts excess the maximum number of assignments can pass to Zaruvika");
      }
      assignments.resize(maxRolloutAssignments);
    }
    for (const auto& assignment : assignments) {
      const std::string& value = assignment->parameterValue();
      // Every character takes at least one byte: a short value needs no counting.
      if (value.size() <= maxParameterValueLength ||
          platform::text::characterCount(value) <= maxParameterValueLength) {
        continue;
      }
      const std::string line =
          debugQuoted(
              "Rollouts excess the maximum length of parameter value can pass to Zaruvika") +
          " " + debugQuoted(value) + "\n";
      // The notice and the full value go to stdout with quoting, so the console shows exactly
      // where the untrimmed value begins and ends.
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      // The cut changes the provider's own assignment object, shared through the state. The kept
      // prefix is the byte length that utf16UnitPrefixLength returns for the limit.
      assignment->setParameterValue(
          value.substr(0, platform::text::utf16UnitPrefixLength(value, maxParameterValueLength)));
    }
    // The new list replaces the previous one as a whole.
    rolloutAssignment_ = std::move(assignments);
  }
  // encodeRollouts always returns data, so whether the state is persisted depends only on the
  // delegate being set.
  const std::optional<platform::Data> encoded = encodeRollouts();
  if (encoded && persistenceDelegate_) {
    persistenceDelegate_->updateRolloutsStateToPersistenceWithRollouts(*encoded, reportID);
  }
}

std::vector<std::shared_ptr<ZIRRolloutAssignment>>
ZIRCRSRemoteConfigManager::rolloutAssignment() const {
  std::lock_guard guard(lock_);
  // The vector is copied, but the assignment objects in it are still shared and may be trimmed by
  // a later update.
  return rolloutAssignment_;
}

std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>>
ZIRCRSRemoteConfigManager::encodedSnapshot() const {
  // The texts are copied under the lock: an update may be cutting a value of the same
  // assignment object on another thread.
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>> encoded;
  encoded.reserve(rolloutAssignment_.size());
  for (const auto& assignment : rolloutAssignment_) {
    encoded.push_back(ZIRCRSEncodedRolloutAssignment::initWithAssignment(*assignment));
  }
  return encoded;
}

std::optional<platform::Data> ZIRCRSRemoteConfigManager::encodeRollouts() const {
  // The line the JSON encoder makes of the encoded state ({"rollouts":[...]}, the members in
  // field order), written straight: its only texts are hex digits, which JSON never escapes,
  // and its only number is the template version. The texts are read under the lock, as the
  // snapshot would copy them: an update may be cutting a value of the same assignment object.
  std::vector<std::uint8_t> line;
  appendText(line, R"({"rollouts":[)");
  {
    std::lock_guard guard(lock_);
    // The fixed text of one assignment is 95 characters (16 + 16 + 21 + 19 + 21 + 2), and an int64
    // takes at most 20 digits, so 128 covers it. The texts double in hex, and 2 more covers the
    // closing "]}".
    std::size_t length = line.size() + 2;
    for (const auto& assignment : rolloutAssignment_) {
      length += 128 + 2 * (assignment->rolloutId().size() + assignment->variantId().size() +
                           assignment->parameterKey().size() + assignment->parameterValue().size());
    }
    line.reserve(length);
    for (std::size_t i = 0; i < rolloutAssignment_.size(); ++i) {
      const ZIRRolloutAssignment& assignment = *rolloutAssignment_[i];
      // Every assignment after the first starts with a comma, so an empty list gives
      // {"rollouts":[]}.
      appendText(line, i == 0 ? R"({"rollout_id":")" : R"(,{"rollout_id":")");
      appendHex(line, assignment.rolloutId());
      appendText(line, R"(","variant_id":")");
      appendHex(line, assignment.variantId());
      appendText(line, R"(","template_version":)");
      // 24 characters hold any int64, including the 20-character "-9223372036854775808".
      char digits[24];
      const auto written =
          std::to_chars(digits, digits + sizeof digits, assignment.templateVersion());
      appendText(line, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
      appendText(line, R"(,"parameter_key":")");
      appendHex(line, assignment.parameterKey());
      appendText(line, R"(","parameter_value":")");
      appendHex(line, assignment.parameterValue());
      appendText(line, R"("})");
    }
  }
  appendText(line, "]}");
  return platform::Data(std::move(line));
}

std::optional<std::string>
ZIRCRSRemoteConfigManager::getRolloutAssignmentsEncodedJsonString() const {
  // This gives a bare array with sorted keys, built from a snapshot taken under the lock, unlike
  // the "rollouts" object written in field order by encodeRollouts.
  platform::Array rollouts;
  for (const auto& assignment : encodedSnapshot()) {
    rollouts.emplace_back(assignment->encode(/*snakeCaseKeys=*/true));
  }
  platform::json::WriteOptions options;
  options.sortedKeys = true;
  std::optional<std::string> json =
      platform::json::write(platform::Value(std::move(rollouts)), options);
  // A failed serialization is logged and returned as none.
  if (!json && persistenceDelegate_) {
    persistenceDelegate_->debugLogWithMessage("Failed to serialize rollouts: nil");
  }
  return json;
}
