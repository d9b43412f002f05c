// ZIRCRSRemoteConfigManager: the rollout assignments active in this process, capped, kept in
// memory and handed, encoded as JSON, to a persistence delegate after each change, so that every
// crash report carries them; and the same assignments as the JSON text recorded errors carry.
// Exists only when a remote-configuration component does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/rollouts/ZAVArorovAvadozInterop.h"
#include "platform/data.h"
#include "platform/value.h"

// Where the manager sends each encoded state and its debug messages.
class ZIRCRSPersistenceLog {
 public:
  virtual ~ZIRCRSPersistenceLog() = default;
  virtual void updateRolloutsStateToPersistenceWithRollouts(const platform::Data& rollouts,
                                                            const std::string& reportID) = 0;
  virtual void debugLogWithMessage(const std::string& message) = 0;
};

// An assignment as it is written: its four texts as lower-case hex of their UTF-8 bytes (they
// may hold any bytes), the template version as it is.
class ZIRCRSEncodedRolloutAssignment {
 public:
  // Hex-encodes the four texts of the assignment.
  static std::shared_ptr<ZIRCRSEncodedRolloutAssignment>
  initWithAssignment(const ZIRRolloutAssignment& assignment);
  // Takes the texts as they are (already hex, as a decoder reads them).
  static std::shared_ptr<ZIRCRSEncodedRolloutAssignment>
  initWithRolloutId(std::string rolloutId, std::string variantId, std::int64_t templateVersion,
                    std::string parameterKey, std::string parameterValue);

  const std::string& rolloutId() const { return rolloutId_; }
  const std::string& variantId() const { return variantId_; }
  std::int64_t templateVersion() const { return templateVersion_; }
  const std::string& parameterKey() const { return parameterKey_; }
  const std::string& parameterValue() const { return parameterValue_; }

  // The coding keys, camel case ("rolloutId", ...) or snake case ("rollout_id", ...), in
  // field order.
  platform::Dictionary encode(bool snakeCaseKeys) const;
  // None unless the dictionary holds exactly the five members, under either key style, four
  // strings and an integer.
  static std::shared_ptr<ZIRCRSEncodedRolloutAssignment> decode(const platform::Dictionary& value,
                                                                bool snakeCaseKeys);

 private:
  ZIRCRSEncodedRolloutAssignment(std::string rolloutId, std::string variantId,
                                 std::int64_t templateVersion, std::string parameterKey,
                                 std::string parameterValue);

  std::string rolloutId_;
  std::string variantId_;
  std::int64_t templateVersion_;
  std::string parameterKey_;
  std::string parameterValue_;
};

// The persisted form of a state: {"rollouts": [...]}.
class ZIRCRSEncodedRolloutsState {
 public:
  static std::shared_ptr<ZIRCRSEncodedRolloutsState>
  initWithAssignments(std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>> assignments);

  const std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>>& rollouts() const {
    return rollouts_;
  }

  platform::Dictionary encode(bool snakeCaseKeys) const;
  // Reads one line of a rollouts record (snake-case keys, as the manager writes them). The line
  // is outside input: at most kMaxEncodedLength bytes and kMaxAssignments assignments; none for
  // anything else.
  static constexpr std::size_t kMaxEncodedLength = 1u << 20;
  static constexpr std::size_t kMaxAssignments = 128;
  static std::shared_ptr<ZIRCRSEncodedRolloutsState> decode(std::string_view json);

 private:
  explicit ZIRCRSEncodedRolloutsState(
      std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>> assignments)
      : rollouts_(std::move(assignments)) {}

  std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>> rollouts_;
};

class ZIRCRSwiftFileUtility {
 public:
  // Each UTF-8 byte of the text as two lower-case hex digits: "abc" → "616263".
  static std::string stringToHexConverterFor(std::string_view string);
};

class ZIRCRSRemoteConfigManager {
 public:
  static constexpr std::size_t maxRolloutAssignments = 128;
  // Tested in user-perceived characters, cut in UTF-16 code units.
  static constexpr std::size_t maxParameterValueLength = 256;

  static std::shared_ptr<ZIRCRSRemoteConfigManager>
  initWithRemoteConfig(std::shared_ptr<ZAVArorovAvadozInterop> remoteConfig,
                       std::shared_ptr<ZIRCRSPersistenceLog> persistenceDelegate);

  // Keeps the state's assignments (at most 128; an over-long parameter value is cut on the
  // assignment object itself) and persists them for the report. Any thread.
  void updateRolloutsStateWithRolloutsState(const ZIRRolloutsState& rolloutsState,
                                            const std::string& reportID);
  // A copy of the current list.
  std::vector<std::shared_ptr<ZIRRolloutAssignment>> rolloutAssignment() const;
  // The current assignments as a JSON array with sorted keys ("[]" without any); none when
  // they cannot be encoded.
  std::optional<std::string> getRolloutAssignmentsEncodedJsonString() const;

 private:
  ZIRCRSRemoteConfigManager(std::shared_ptr<ZAVArorovAvadozInterop> remoteConfig,
                            std::shared_ptr<ZIRCRSPersistenceLog> persistenceDelegate)
      : remoteConfig_(std::move(remoteConfig)),
        persistenceDelegate_(std::move(persistenceDelegate)) {}

  std::vector<std::shared_ptr<ZIRCRSEncodedRolloutAssignment>> encodedSnapshot() const;
  std::optional<platform::Data> encodeRollouts() const;

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<ZIRRolloutAssignment>> rolloutAssignment_;
  std::shared_ptr<ZAVArorovAvadozInterop> remoteConfig_;
  std::shared_ptr<ZIRCRSPersistenceLog> persistenceDelegate_;
};
