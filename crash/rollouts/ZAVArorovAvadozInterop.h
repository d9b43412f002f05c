// The types through which a remote-configuration component, when a host application adds one,
// tells SDK libraries which rollout variants are active: the assignments, the state that carries
// them, the namespace, and the subscriber and provider interfaces. Header-only and free of any
// library, so that such a component needs nothing but this file; no code of this program
// provides ZAVArorovAvadozInterop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/object_runtime.h"

// One rollout's variant as it applies to this installation. Reference type: two assignment
// objects are equal only when they are the same object (hence no comparison of its own).
class ZIRRolloutAssignment {
 public:
  static std::shared_ptr<ZIRRolloutAssignment>
  initWithRolloutId(std::string rolloutId, std::string variantId, std::int64_t templateVersion,
                    std::string parameterKey, std::string parameterValue) {
    return std::shared_ptr<ZIRRolloutAssignment>(
        new ZIRRolloutAssignment(std::move(rolloutId), std::move(variantId), templateVersion,
                                 std::move(parameterKey), std::move(parameterValue)));
  }

  const std::string& rolloutId() const { return rolloutId_; }
  void setRolloutId(std::string value) { rolloutId_ = std::move(value); }
  const std::string& variantId() const { return variantId_; }
  void setVariantId(std::string value) { variantId_ = std::move(value); }
  std::int64_t templateVersion() const { return templateVersion_; }
  void setTemplateVersion(std::int64_t value) { templateVersion_ = value; }
  const std::string& parameterKey() const { return parameterKey_; }
  void setParameterKey(std::string value) { parameterKey_ = std::move(value); }
  const std::string& parameterValue() const { return parameterValue_; }
  void setParameterValue(std::string value) { parameterValue_ = std::move(value); }

 private:
  ZIRRolloutAssignment(std::string rolloutId, std::string variantId, std::int64_t templateVersion,
                       std::string parameterKey, std::string parameterValue)
      : rolloutId_(std::move(rolloutId)), variantId_(std::move(variantId)),
        templateVersion_(templateVersion), parameterKey_(std::move(parameterKey)),
        parameterValue_(std::move(parameterValue)) {}

  std::string rolloutId_;
  std::string variantId_;
  std::int64_t templateVersion_;
  std::string parameterKey_;
  std::string parameterValue_;
};

// A set of assignment objects told apart by identity (the pointer), in no particular order.
using ZIRRolloutAssignmentSet = std::unordered_set<std::shared_ptr<ZIRRolloutAssignment>>;

// The complete rollouts of one namespace at one moment (never a difference from the last).
class ZIRRolloutsState {
 public:
  // The same object listed twice is kept once; distinct objects with equal fields are all kept.
  static std::shared_ptr<ZIRRolloutsState>
  initWithAssignmentList(const std::vector<std::shared_ptr<ZIRRolloutAssignment>>& assignments) {
    ZIRRolloutAssignmentSet set;
    for (const auto& assignment : assignments) set.insert(assignment);
    return std::shared_ptr<ZIRRolloutsState>(new ZIRRolloutsState(std::move(set)));
  }

  const ZIRRolloutAssignmentSet& assignments() const { return assignments_; }
  void setAssignments(ZIRRolloutAssignmentSet assignments) {
    assignments_ = std::move(assignments);
  }

 private:
  explicit ZIRRolloutsState(ZIRRolloutAssignmentSet assignments)
      : assignments_(std::move(assignments)) {}

  ZIRRolloutAssignmentSet assignments_;
};

// The namespace under which SDK libraries subscribe to the remote configuration's rollouts.
class ZAVArorovAvadozConstants {
 public:
  static std::string ZIRNamespaceReroraMobilePlatform() { return "ziruzada"; }
};

// Told of each new rollouts state, from whatever thread the provider calls on.
class ZIRRolloutsStateSubscriber {
 public:
  virtual ~ZIRRolloutsStateSubscriber() = default;
  virtual void rolloutsStateDidChange(const std::shared_ptr<ZIRRolloutsState>& rolloutsState) = 0;
};

// The remote-configuration component's service as a library finds it in the component
// container.
class ZAVArorovAvadozInterop {
 public:
  virtual ~ZAVArorovAvadozInterop() = default;

  // The protocol that names this service in a component container.
  static platform::Protocol protocol() {
    return platform::Protocol::of<ZAVArorovAvadozInterop>("ZAVArorovAvadozInterop");
  }

  // The provider then calls the subscriber with the complete state whenever the rollouts of
  // the namespace change.
  virtual void
  registerRolloutsStateSubscriber(std::shared_ptr<ZIRRolloutsStateSubscriber> subscriber,
                                  const std::string& nameSpace) = 0;
};
