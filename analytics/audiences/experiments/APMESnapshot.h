// The experiment model as the service sends it: an experiment is an ID with flags keyed by
// name, and a snapshot is one SDK's experiments keyed by ID, with the time it was made or
// stored and whether its SDK activates it itself. Both are copied by value semantics (a copy
// shares the immutable-in-practice flag messages); their tables are thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analytics/messages/APMPBMessages.h"
#include "foundation/ZULMutableDictionary.h"

// What making an encoded Snapshot message into objects would cost, read off its wire bytes
// without building anything: its size, its experiments and all their flags.
struct APMESnapshotShape {
  std::size_t bytes = 0;
  std::size_t experiments = 0;
  std::size_t flags = 0;
};

// Calls `each` with the bytes of every occurrence of the message field `fieldNumber` (its
// number on the wire) at the top level of an encoded message, in order, as the decoder would
// meet them. False when the bytes are not a well-formed message, when that field comes in
// another wire form (no encoder writes one, yet the decoder would still make an element of
// it), or as soon as `each` returns false.
bool APMEForEachEncodedMessage(std::span<const std::uint8_t> message, std::uint32_t fieldNumber,
                               const std::function<bool(std::span<const std::uint8_t>)>& each);

class APMEExperiment {
  struct Passkey {};

 public:
  // Null, logged (870000, 870002, 870003), without an ID, without a flag list, or with a
  // null element in it. A flag without a name is refused the same way as by addFlag.
  static std::shared_ptr<APMEExperiment>
  initWithExperimentID(const std::optional<std::int64_t>& experimentID,
                       const std::optional<std::vector<std::shared_ptr<APMPBFlag>>>& flags);
  // ID from field 1 (0 when absent), flags from field 2.
  static std::shared_ptr<APMEExperiment> initWithProtobuf(const APMPBExperiment& proto);
  APMEExperiment(Passkey, std::int64_t experimentID);

  // In name order.
  std::vector<std::shared_ptr<APMPBFlag>> flags() const;
  // Null (logged 870007 for an empty name) when there is none.
  std::shared_ptr<APMPBFlag> flagWithName(const std::string& name) const;
  // Stored under its name, replacing a flag of that name; null or nameless flags are logged
  // (870004, 870006) and ignored.
  void addFlag(const std::shared_ptr<APMPBFlag>& flag);
  std::int64_t experimentID() const { return experimentID_; }
  // Field 1 the ID as a 32-bit integer, field 2 every flag.
  std::shared_ptr<APMPBExperiment> proto() const;
  std::shared_ptr<APMEExperiment> copy() const;

 private:
  ZULMutableDictionary<std::string, std::shared_ptr<APMPBFlag>> flagsByName_;
  const std::int64_t experimentID_;
};

class APMESnapshot {
  struct Passkey {};

 public:
  // Null, logged (840000, 840001, 840002), for an empty name, no list, or a null element.
  // A copy of each experiment is stored under its ID; timestamp now, manual flag false.
  static std::shared_ptr<APMESnapshot>
  initWithSDKName(const std::optional<std::string>& SDKName,
                  const std::optional<std::vector<std::shared_ptr<APMEExperiment>>>& experiments);
  // The name from field 1, an experiment from each field-2 element.
  static std::shared_ptr<APMESnapshot> initWithProtobuf(const APMPBSnapshot& proto);
  // The shape of an encoded Snapshot message; none when it is not well-formed down to its
  // experiments' flag lists. Reads the bytes once and allocates nothing.
  static std::optional<APMESnapshotShape>
  shapeOfEncodedSnapshot(std::span<const std::uint8_t> encoded);
  APMESnapshot(Passkey, std::string SDKName);

  // The first flag of that name among the experiments (in ID order), or null.
  std::shared_ptr<APMPBFlag> flagByName(const std::string& name) const;
  // Into the experiment of that ID, created when missing; a missing ID (840003) or a null
  // flag (840004) is logged and ignored.
  void addFlag(const std::shared_ptr<APMPBFlag>& flag,
               const std::optional<std::int64_t>& experimentID);
  void addFlags(const std::vector<std::shared_ptr<APMPBFlag>>& flags,
                const std::optional<std::int64_t>& experimentID);

  // In ID order.
  std::vector<std::shared_ptr<APMEExperiment>> experiments() const;
  // The SDK name and the experiments only.
  std::shared_ptr<APMPBSnapshot> proto() const;
  const std::string& SDKName() const { return SDKName_; }
  double timestamp() const { return timestamp_.load(); }
  void setTimestamp(double timestamp) { timestamp_.store(timestamp); }
  bool manuallyActivated() const { return manuallyActivated_.load(); }
  void setManuallyActivated(bool manuallyActivated) { manuallyActivated_.store(manuallyActivated); }
  // Same name and experiments; the copy's timestamp is the time of copying and its manual
  // flag is false.
  std::shared_ptr<APMESnapshot> copy() const;

 private:
  ZULMutableDictionary<std::int64_t, std::shared_ptr<APMEExperiment>> experimentsByExperimentID_;
  std::atomic<bool> manuallyActivated_{false};
  const std::string SDKName_;
  std::atomic<double> timestamp_{0};
};

using APMESnapshotPtr = std::shared_ptr<APMESnapshot>;
using APMESnapshotList = std::vector<APMESnapshotPtr>;
