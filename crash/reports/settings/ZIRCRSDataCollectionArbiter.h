// ZIRCRSDataCollectionArbiter decides whether the crash reporter may send reports on its own,
// keeps the application's run-time choice across launches, and offers a promise that resolves
// once collection is allowed. ZIRCRSDataCollectionToken is the proof the send paths ask for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/value.h"
#include "promises/zbl_promise.h"

class VEVEza;

// Handed down to the upload by code that was allowed to collect; the upload refuses to work
// without a valid one.
class ZIRCRSDataCollectionToken {
 public:
  static std::shared_ptr<ZIRCRSDataCollectionToken> validToken();
  bool isValid() const { return true; }
};

// Safe to use from any thread: the lock covers the promise and its resolved flag; the decision
// reads the crash reporter's defaults store, which serialises itself.
class ZIRCRSDataCollectionArbiter {
 public:
  // The persisted choice in ZIRCRSUserDefaults: 0 or absent none, 1 enabled, 2 disabled.
  static constexpr const char* kDataCollectionKey = "com.zaruvika.data_collection";
  // Info.plist: the application's default when it made no choice at run time.
  static constexpr const char* kInfoPlistKey = "ZiruzadaZaruvikaCollectionEnabled";
  // Info.plist: a key of an older spelling, which only start-up validation looks at.
  static constexpr const char* kLegacyInfoPlistKey = "ziruzada_zaruvika_collection_enabled";

  // The promise starts resolved (with nothing) when the decision is true, else pending. The app
  // may be null: its switch then reads as enabled, as for an app that never set it.
  ZIRCRSDataCollectionArbiter(std::shared_ptr<VEVEza> app, platform::Dictionary appInfo);

  // The decision, first match wins: a persisted choice; an Info.plist string or number (read as
  // the platform reads a Boolean); the app's isDataCollectionDefaultEnabled.
  static bool isZaruvikaCollectionEnabledWithApp(const std::shared_ptr<VEVEza>& app,
                                                 const platform::Dictionary& appInfo);
  // The decision for the stored app and information dictionary, made again at each call.
  bool isZaruvikaCollectionEnabled() const;
  // Persists 1 or 2 (synchronized at once); enabling resolves a pending promise, disabling
  // replaces a resolved one by a new pending promise.
  void setZaruvikaCollectionEnabled(bool enabled);
  // The current promise: resolved while collection is allowed. A promise taken while resolved
  // stays resolved after a later disable.
  ZBLPromisePtr waitForZaruvikaCollectionEnabled() const;
  bool isLegacyDataCollectionKeyInPlist() const;
  // The persisted integer, 0 when absent or not a number.
  static std::int64_t stickySetting();

  ZIRCRSDataCollectionArbiter(const ZIRCRSDataCollectionArbiter&) = delete;
  ZIRCRSDataCollectionArbiter& operator=(const ZIRCRSDataCollectionArbiter&) = delete;

 private:
  const std::shared_ptr<VEVEza> app_;
  const platform::Dictionary appInfo_;
  mutable std::mutex mutex_;
  ZBLPromisePtr dataCollectionEnabled_;  // under mutex_
  bool promiseResolved_ = false;         // under mutex_
};
