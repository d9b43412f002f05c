// APMMeasurement: the measurement core of the analytics client. One shared instance per
// process owns the worker queue, the upload alarm, the analytics database, the configuration
// and the session reporter, and carries every logged event from the internal API to a stored
// raw event. Its work is split by concern: the life of the core (APMMeasurement.cc) and,
// beside it in core/, the road of one event, the writes and queries of user properties,
// application states and reset; the bundling, sampling, upload and configuration fetch in
// upload/; deep links and on-device conversion in attribution/.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/data/seams/APMDataServices.h"
#include "analytics/engine/core/APMScheduler.h"
#include "analytics/engine/monitor/APMMonitor.h"
#include "analytics/messages/APMPBMessages.h"
#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/notification_center.h"
#include "platform/store_kit.h"
#include "platform/url_session.h"
#include "platform/value.h"

namespace platform {
class Class;
}

class APMAlarm;
class APMAudienceTimestampsCache;
class APMConfigStore;
class APMDailyCounts;
class APMDatabase;
class APMEManagerInterface;
class APMEvent;
class APMEventAggregates;
class APMIdentity;
struct APMQueuedBundle;

class APMPersistedConfig;
class APMPrivateSetMembershipClient;
class APMRawEventData;
class APMRemoteConfig;
class APMSearchAdReporter;
class APMSessionReporter;
class APMAudience;
class APMTCFClient;
class APMUserAttribute;
class APMWaitingWrites;
class ZULNetwork;
class ZULNetworkReachabilityDelegate;

class APMMeasurement : public APMMeasurementEngine,
                       public std::enable_shared_from_this<APMMeasurement> {
  struct Passkey {};

 public:
  // What the log-event interceptor is given: origin, name, parameters, timestamp and the
  // screen parameters added to the event.
  using Interceptor = std::function<void(const std::string& origin, const std::string& name,
                                         const platform::Dictionary& parameters, double timestamp,
                                         const platform::Dictionary& addedScreenParameters)>;
  using SessionIDCompletion = std::function<void(std::int64_t sessionID, platform::ErrorPtr)>;

  // One event as the internal API hands it to the core.
  struct LoggedEvent {
    std::string origin;
    bool isPublicEvent = false;
    std::string name;
    platform::Dictionary parameters;
    double timestamp = 0;
    bool enabled = false;
    bool ignoreEnabled = false;
    bool ignoreInterceptor = false;
    bool hasInterceptor = false;
    platform::Dictionary addedScreenParameters;
  };

  // Sees, on the worker queue and in order, what the internal API hands to the core, before
  // the core works on it (tests observe the front this way).
  class Recorder {
   public:
    virtual ~Recorder() = default;
    virtual void didLogEvent(const LoggedEvent& event) = 0;
    // A removal has no value.
    virtual void didSetUserAttribute(const std::string& name,
                                     const std::optional<platform::Value>& value,
                                     const std::string& origin) = 0;
    virtual void didSetUserData(const platform::Dictionary&) {}
  };
  // For the whole process; nullptr stops recording.
  static void setRecorder(std::shared_ptr<Recorder> recorder);

  // ---- Life of the core -----------------------------------------------------------------

  static constexpr const char* kDatabaseName = "rerora-app-measurement.sql";
  static constexpr const char* kWorkerQueueLabel = "com.rerora.raru.worker";
  static constexpr const char* kAlarmName = "Measurement timer";
  // The alarm that tries the writes waiting for a busy database file again.
  static constexpr const char* kWaitingWritesAlarmName = "Busy database timer";

  // The one monitor of the process, created on first use; from then on it is also the
  // monitor that the wire messages and the analytics data log through.
  static std::shared_ptr<APMMonitor> monitor();
  // Class-load hook: makes the monitor before any analytics code runs.
  static void load();
  // One line through the analytics monitor, made first if nothing has made it yet.
  static void log(std::int64_t level, std::int64_t messageCode, const std::string& message,
                  const platform::Array& contexts = {});

  // Creates the shared instance once, and installs it as the data side's engine; later calls
  // change nothing, also after a call with an empty identifier made none.
  static void initializeSharedInstanceWithAppID(const std::string& appID,
                                                bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const std::optional<platform::Array>& safelisted);
  static bool hasSharedInstance();
  static std::shared_ptr<APMMeasurement> sharedInstance();
  // The shared instance's configuration, or the default one while there is none.
  static std::shared_ptr<APMRemoteConfig> remoteConfig();

  // Null for an empty app identifier.
  static std::shared_ptr<APMMeasurement>
  initWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                bool isAnalyticsCollectionDeactivated,
                const std::optional<platform::Array>& safelistedEvents,
                std::shared_ptr<APMEManagerInterface> experimentManager);
  // The designated initializer; tests give their own database name, persisted configuration
  // and scheduler.
  static std::shared_ptr<APMMeasurement> initWithDatabaseName(
      const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<ZULNetwork> network, std::shared_ptr<APMScheduler> scheduler,
      std::shared_ptr<APMAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated, const std::optional<platform::Array>& safelistedEvents,
      std::shared_ptr<APMEManagerInterface> experimentManager);
  APMMeasurement(Passkey);
  ~APMMeasurement() override;
  APMMeasurement(const APMMeasurement&) = delete;
  APMMeasurement& operator=(const APMMeasurement&) = delete;

  const std::shared_ptr<APMScheduler>& scheduler() const { return scheduler_; }

  bool shouldEnableMeasurement() const;
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  bool startMeasurementOnWorkerQueue();
  bool didInitializeComponents() const;
  void setDidInitializeComponents(bool value);
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  void reachabilityDidChange();
  void setSessionTimeoutInterval(double seconds);
  double sessionTimeoutInterval() const;

  bool shouldWipeDataWithAppID(const std::optional<std::string>& appID,
                               const std::optional<std::string>& appIDFromVIZ,
                               const std::optional<std::string>& appIDFromRiRur,
                               const std::optional<std::string>& persistedAppIDFromVIZ,
                               const std::optional<std::string>& persistedAppIDFromRiRur) const;
  // Clears the stored analytics data and sets the components up again in place; false when
  // that failed.
  bool wipeoutAnalyticsDataAndResetComponents();
  void updatePersistedAppIDFromVIZAndRiRur();
  void setProspectiveConsentSettings();
  void updateConsentSettingsUtilWithRemoteConfig();
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
  void reportStoredCampaignEventOnWorkerQueue(std::optional<std::int64_t> clickTimestampMillis);
  // A campaign link taken out of the cache for its report: an expired one as "(not set)".
  struct StoredCampaign {
    std::string link;
    double storedAt = 0;
    platform::Dictionary extraParameters;
  };
  // Removes both cache keys; none when no link is stored.
  static std::optional<StoredCampaign> takeStoredCampaign(APMConfigStore& defaults,
                                                          double timeToLive);
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  void updateAdPersonalizationConsentFromNPAValue(const std::optional<platform::Value>& value);
  void backfillSessionNumber();
  static std::int64_t timestampMillisRoundedUpToNextHour(std::int64_t milliseconds);
  bool isVersionSameAsOriginalVersion() const;
  std::optional<platform::Dictionary> fileAttributesForPath(const std::string& path) const;

  // What the internal API asks of the core beyond events and user properties.
  void maxUserPropertiesForOrigin(const std::string& origin,
                                  std::function<void(std::int32_t)> callback);
  // Whether ads must not be personalized; none when nothing says.
  std::optional<bool> shouldDisableAdPersonalization() const;
  void sessionIDWithCompletion(SessionIDCompletion completion);
  // False when the reset could not be done.
  bool resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID);
  void setUserData(const platform::Dictionary& userData);

  // The components, set up at the first successful start and replaced in place by a wipe;
  // readable from any thread.
  std::shared_ptr<APMIdentity> identity() const override;
  std::shared_ptr<APMDatabase> database() const override;
  std::shared_ptr<APMRemoteConfig> remoteConfigInstance() const;
  std::shared_ptr<APMSessionReporter> sessionReporter() const;
  // None when analytics has not started, or the campaign needs no more attempts.
  std::shared_ptr<APMSearchAdReporter> searchAdReporter() const;
  std::shared_ptr<APMAudience> audience() const;
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  // The core's own configuration, or the default one before set-up.
  std::shared_ptr<APMRemoteConfig> configurationOrDefault() const;
  // The persisted configuration the core was made with, or the shared one.
  std::shared_ptr<APMPersistedConfig> persistedConfigOrShared() const;
  double initTimestamp() const { return initTimestamp_; }
  const std::string& appID() const { return appID_; }

  // ---- APMMeasurementEngine ---------------------------------------------------------------
  bool isEnabled() const override;
  void scheduleOnWorkerQueueBlockID(const std::string& blockID,
                                    std::function<void()> block) override;
  // The serial queue every operation of the core runs on.
  std::shared_ptr<platform::Queue> workerQueue() const override;
  void writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) override;
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) override;
  void writeWhenDatabaseFree(std::size_t events,
                             std::function<APMTransactionResult()> write) override;
  // The writes that wait while another process holds the database file; null for a core made
  // without a scheduler.
  const std::shared_ptr<APMWaitingWrites>& waitingWrites() const { return waitingWrites_; }

  // ---- The road of one event --------------------------------------------------------------

  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const platform::Dictionary& parameters, double timestamp, bool enabled,
                          bool ignoreEnabled, bool ignoreInterceptor,
                          const Interceptor& interceptor,
                          const platform::Dictionary& addedScreenParameters);
  void logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                       const std::string& name,
                                       const platform::Dictionary& parameters, double timestamp,
                                       bool enabled, bool ignoreEnabled, bool ignoreInterceptor,
                                       const Interceptor& interceptor,
                                       const platform::Dictionary& addedScreenParameters);
  void logEvent(const std::shared_ptr<APMEvent>& event);
  // The writes writeEventOnWorkerQueue and writeFilteredEventOnWorkerQueue hand to the waiting
  // writes: Busy when the file was busy and nothing was written.
  APMTransactionResult writeEventWithConditionalProperties(const std::shared_ptr<APMEvent>& event);
  APMTransactionResult writeFilteredEventNow(const std::shared_ptr<APMEvent>& event);
  void logEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event, bool notifyEventListeners);
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  void handleEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  void writeSessionStartEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event);
  bool writeEvent(const std::shared_ptr<APMEvent>& event, bool isPublicEvent, bool isRealtime);
  bool shouldProcessEvent(const std::shared_ptr<APMEvent>& event, APMDailyCounts& dailyCounts,
                          bool isPublicEvent);
  bool isRealtimeEvent(const std::shared_ptr<APMEvent>& event, APMDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(const std::shared_ptr<APMEvent>& event);
  std::shared_ptr<APMPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<std::shared_ptr<const APMUserAttribute>>& userAttributes);
  void logFirstOpenConsentedEvent(double timestamp);
  bool updateLifetimeValueWithEvent(const std::shared_ptr<APMEvent>& event);
  std::shared_ptr<APMEvent> eventAfterSafelistingEvent(const std::shared_ptr<APMEvent>& event);
  void processSessionFromEvent(const std::shared_ptr<APMEvent>& event);
  // True keeps the event.
  bool dedupeSubscriptionEvent(const std::shared_ptr<APMEvent>& event);
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const std::shared_ptr<APMEvent>& event);
  std::shared_ptr<APMEvent>
  appExceptionEventWithZiruzadaFeatureRollouts(const std::shared_ptr<APMEvent>& event);
  // The stored first-open count as a decimal string; none when not stored.
  std::optional<std::string> previousFirstOpenCount() const;
  void setPreviousFirstOpenCount(const std::optional<std::string>& count);

  // Checks bundling applies to each raw event it reads back.
  std::shared_ptr<APMRawEventData>
  internalEventFromPublicEvent(const std::shared_ptr<APMRawEventData>& data);
  bool checkConversion(const std::shared_ptr<APMRawEventData>& data, APMDailyCounts& dailyCounts);
  bool checkRealtime(const std::shared_ptr<APMRawEventData>& data, APMDailyCounts& dailyCounts);
  std::shared_ptr<APMRawEventData>
  validatePurchaseEvent(const std::shared_ptr<APMRawEventData>& data);
  void handleAnalyticsStorageConsentTransitions(const APMPBMeasurementBundle& bundle);

  // ---- Upload scheduling and upload (APMMeasurementUpload.cc) -----------------------------

  // Everything the next upload time depends on, so that it is computed without a core.
  struct UploadTimeInputs {
    double now = 0;             // seconds since 1970
    double latestDataTime = 0;  // newest raw event or queued bundle, 0 for none
    bool realtime = false;      // debug mode, or real-time bundles or raw events
    bool debugMode = false;
    double lastSuccessfulUpload = 0;  // 0 for none
    double lastFailedUpload = 0;      // 0 for none
    double uploadingInterval = 3600;
    double realTimeInterval = 10;
    double initialDelayInterval = 15;
    double debugModeInterval = 1;
    std::int64_t retryCount = 6;
    double retryInterval = 1800;
  };
  // Seconds since 1970; 0 when no upload is to be scheduled.
  static double nextUploadingTime(const UploadTimeInputs& inputs);
  double nextUploadingTime();
  // Sets, keeps or cancels the upload alarm.
  void updateSchedule();
  void uploadDataOrRegisterAlarm();
  // One upload step.
  void uploadData();
  bool isNetworkReadyForRequest();
  // The leading run of compatible bundles.
  std::vector<APMQueuedBundle> filteredBundlesWithCompatibleAppID(
      const std::string& appID, const std::string& resettableDeviceID,
      const std::string& vendorDeviceID, const std::vector<APMQueuedBundle>& bundlesToUpload);
  void networkUploadCompletionHandlerWithResponse(
      const std::optional<platform::HTTPURLResponse>& response, const platform::ErrorPtr& error);
  void incrementRetryCounter();
  void setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& rowIDs);
  static bool shouldUseBackgroundSession() { return false; }
  // Writes the persisted state to disk and ends the upload's background task, if one runs and
  // no queued pass still owes it work: a quitting application waits for that task.
  void terminateBackgroundTask();
  // Begun as the application resigns active, so that quitting lets the upload then scheduled
  // go out; replaces a task begun earlier.
  void beginBackgroundTask();
  void endBackgroundTaskWhenNoRequestIsPending();
  platform::BackgroundTaskIdentifier backgroundTask() const { return backgroundTask_.load(); }
  // Seconds since boot, or -1 when the boot time cannot be read.
  static double secondsSinceBoot();
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
  void setSuspendedUploadTimestamp(double secondsSinceBoot) {
    suspendedUploadTimestamp_ = secondsSinceBoot;
  }
  const std::vector<std::int64_t>& uploadingBundleIDs() const { return uploadingBundleIDs_; }
  bool isNetworkRequestPending() const { return isNetworkRequestPending_; }
  const std::shared_ptr<ZULNetwork>& network() const { return network_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }

  // ---- Bundling raw events (APMMeasurementBundling.cc) ------------------------------------

  // True when one run of raw events was consumed (bundled or dropped) and committed.
  bool bundleRawEvents();
  // The run of raw events the next bundle is made of; none on a failure. Empty when the oldest
  // row does not rebuild, whose row id then goes to `unreadableOldestRowID` when given.
  std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
  rawEventsWithMetadataFingerprint(std::int64_t metadataFingerprint,
                                   std::optional<std::int64_t>* unreadableOldestRowID = nullptr);
  // The run's events that pass the blocklist and the daily limits; empty when none did (the
  // run is then deleted), none on a failure.
  std::optional<std::vector<std::shared_ptr<APMEvent>>>
  processRawEvents(const std::vector<std::shared_ptr<APMRawEventData>>& rawEvents,
                   std::int64_t metadataFingerprint);
  // Session start and engagement time of the run, written to the store and the bundle.
  void evaluationTimeFromRawEvents(const std::vector<std::shared_ptr<APMRawEventData>>& rawEvents,
                                   APMPBMeasurementBundle& bundle);
  // The events with their previous fire times; none on a failure.
  std::optional<std::vector<std::shared_ptr<APMEvent>>>
  eventsAfterUpdatingEventAggregates(const std::vector<std::shared_ptr<APMEvent>>& events,
                                     APMAudienceTimestampsCache* audienceTimestampsCache,
                                     bool allowEventFilterEvaluation);
  // Times in seconds since 1970.
  bool updateAppMetadataForBundle(APMPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                  double bundleEndTimestamp);
  bool updateUserEngagement(std::int64_t engagementMillis, APMPBMeasurementBundle& bundle,
                            bool sessionScoped);
  void addBundleMetadataIntoBundle(APMPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                   double bundleEndTimestamp);

  // ---- Sampling (APMMeasurementSampling.cc) ------------------------------------------------

  // A uniformly distributed integer in 0 ... bound - 1 (bound > 0).
  using RandomSource = std::function<std::uint32_t(std::uint32_t bound)>;
  // nullptr restores the system's source.
  void setRandomSourceForTesting(RandomSource source);
  // The events to upload instead of the given ones; none on a database failure.
  std::optional<std::vector<std::shared_ptr<APMPBEvent>>>
  sampleEvents(const std::vector<std::shared_ptr<APMPBEvent>>& events, platform::ErrorPtr* error);
  bool canEventBeSampled(const APMPBEvent& event);
  bool isEventBundledAfterRoll(std::int64_t rate);

  // ---- Configuration fetch (APMMeasurementConfigFetch.cc) ---------------------------------

  // Starts one configuration request.
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(
      const std::optional<platform::HTTPURLResponse>& response, const platform::Data& data,
      const platform::ErrorPtr& error);

  // ---- Reset and store queries (APMMeasurementReset.cc) -----------------------------------

  bool hasDataToUpload();
  bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs);
  // Seconds since 1970, or 0.
  double firstOpenTimestamp();
  // The purchased transactions not reported before, in their order, handed to the callback on
  // the default-priority global queue; nothing is answered once the core is gone.
  using PurchaseTransactionsCallback =
      std::function<void(std::vector<platform::PaymentTransactionPtr>)>;
  void filterPurchaseTransactions(std::vector<platform::PaymentTransactionPtr> transactions,
                                  PurchaseTransactionsCallback callback);

  // ---- User-property queries (APMMeasurementUserPropertyQueries.cc) ----------------------

  // A stored attribute is null when there is none or the query failed.
  using UserAttributeCallback = std::function<void(std::shared_ptr<const APMUserAttribute>)>;
  // Name to string or number.
  using UserPropertiesCallback = std::function<void(const platform::Dictionary&)>;
  // Answered on a background-priority global queue; nothing is answered once the core is gone.
  void userAttributeWithName(const std::string& name, UserAttributeCallback callback);
  void userPropertiesIncludingInternal(bool includeInternal, UserPropertiesCallback callback);
  bool shouldAllowAdNetworkRegistration() const;
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  bool hasUserPropertyUserIDOnWorkerQueue();
  // Worker queue only.
  bool shouldUpdateNPAUserProperty() const { return shouldUpdateNPAUserProperty_; }
  void setShouldUpdateNPAUserProperty(bool value) { shouldUpdateNPAUserProperty_ = value; }
  bool foundAdPersonalizationPlistFlag() const { return foundAdPersonalizationPlistFlag_; }

  // ---- Application states (APMMeasurementAppState.cc) ------------------------------------

  // Once per process; the class-load hook calls it.
  static void subscribeForAppDidFinishLaunchingNotifications();
  static void handleAppDidFinishLaunching(const platform::Notification& notification);
  // Once per core; the observers hold the core weakly and go with it.
  void subscribeForAppForegroundBackgroundNotifications();
  void handleAppDidBecomeActiveEvent(const platform::Notification& notification);
  void handleAppWillResignActiveEvent(const platform::Notification& notification);
  void handleAppWillTerminate(const platform::Notification& notification);
  void handleAppWillEnterForegroundNotification(const platform::Notification& notification);
  static bool isZiruzadaRemoteConfigSDKPresent();
  void tcfClientSetConsentFromData();
  // The monitor level of a network-client log level.
  static std::int64_t monitorLevelForNetworkLogLevel(int networkLevel);

  // ---- On-device conversion (APMMeasurementOnDeviceConversion.cc) ------------------------

  void setUserDataOnWorkerQueue(const platform::Dictionary& userData);
  void checkPSMDependencyOnWorkerQueue();
  void maybeDeleteExpiredPSMValueOnWorkerQueue();
  void handlePSMValueOnWorkerQueue(const std::string& value);
  void incrementPSMCountOnWorkerQueueWithName(const std::string& name);
  void retrievePSMResponse();
  void maybeSchedulePSMRetry();
  bool shouldRetrievePSMResponse();
  bool shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress);
  bool shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber);
  bool shouldRetrievePSMResponseWithHashedIdentifier(const std::string& hashedIdentifier);
  // The outside client's class, or nullptr when it is not linked in.
  static platform::Class* PSMClientClass();
  std::shared_ptr<APMPrivateSetMembershipClient>
  PSMClientWithEmailAddress(const std::string& emailAddress);
  std::shared_ptr<APMPrivateSetMembershipClient>
  PSMClientWithPhoneNumber(const std::string& phoneNumber);
  std::shared_ptr<APMPrivateSetMembershipClient>
  PSMClientWithHashedEmailAddress(const std::string& hashedEmailAddress);
  std::shared_ptr<APMPrivateSetMembershipClient>
  PSMClientWithHashedPhoneNumber(const std::string& hashedPhoneNumber);
  void resetPSMCounts();

  // The client's URL with the core's query pairs; none when the client gave none or the
  // result is not a URL this client sends (too long, not http(s), spaces or control bytes).
  // `firstOpenSeconds` of 0 adds no first-open pair.
  static std::optional<platform::URL> PSMRequestURL(const std::optional<platform::URL>& clientURL,
                                                    const std::string& countKey, std::int64_t count,
                                                    double firstOpenSeconds,
                                                    const std::optional<std::string>& debugKey);
  // What one answer to the request says: a failed attempt (with the error to log), or the
  // value the client read from the body (empty for no match).
  struct PSMAnswer {
    bool failed = false;
    platform::ErrorPtr error;
    std::string value;
  };
  static PSMAnswer readPSMAnswer(long status, const platform::ErrorPtr& error,
                                 const std::optional<platform::Data>& body,
                                 APMPrivateSetMembershipClient& client);
  static constexpr std::size_t kMaxPSMURLLength = 8192;
  static constexpr std::size_t kMaxPSMResponseLength = std::size_t{1} << 20;

  // Worker queue only.
  const std::shared_ptr<APMPrivateSetMembershipClient>& privateSetMembershipClient() const {
    return privateSetMembershipClient_;
  }
  bool isPSMRequestInProgress() const { return isPSMRequestInProgress_; }
  bool isPSMRequestPostponed() const { return isPSMRequestPostponed_; }
  std::int32_t PSMStartCount() const { return PSMStartCount_; }
  std::int32_t PSMRetryCount() const { return PSMRetryCount_; }
  const std::shared_ptr<APMAlarm>& PSMRetryAlarm() const { return PSMRetryAlarm_; }
  // ---- Deep links and campaign attribution (APMMeasurementDeepLinks.cc) -------------------

  // The web page a browsing activity continues; none (logged) for anything else.
  static std::optional<std::string>
  deepLinkFromUserActivity(const std::optional<platform::UserActivity>& userActivity);
  // From any queue but the worker queue.
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds);
  void handleOpenURL(const std::string& url, std::optional<std::int64_t> clickTimestampInMs,
                     double eventTimestampInSeconds);
  void handleDeepLink(const std::string& url, std::optional<std::int64_t> clickTimestampInMs,
                      double eventTimestampInSeconds);
  // The campaign event of the link's query and the extras (strings and numbers only).
  void handleOpenURLOnWorkerQueue(const std::string& url,
                                  std::optional<std::int64_t> clickTimestampInMs,
                                  double eventTimestampInSeconds,
                                  const std::optional<platform::Dictionary>& extraParameters);
  static bool isValidCampaignURLParamDictionary(const platform::Dictionary& parameters);
  // The event parameters of a link's query and the extras; none (logged) when the link does
  // not make a campaign.
  static std::optional<platform::Dictionary>
  campaignParametersFromURL(const std::string& url, std::optional<std::int64_t> clickTimestampInMs,
                            const std::optional<platform::Dictionary>& extraParameters,
                            bool allowClickID);
  bool shouldAllowClickID();
  // Debug mode is not switched by links on this platform.
  void handleDebugModeWithURL(const std::string&) {}
  // Keeps the link the application was launched with for the next start-up's report.
  static void handleStoredURLAfterAppLaunchWithNotification(const platform::Notification& note);
  bool shouldAllowRequestDeferredDeepLink();
  void requestDeferredDeepLink();
  // The answer when it is a JSON object whose "deeplink" is a valid URL; none otherwise.
  static std::optional<platform::Dictionary>
  deepLinkInfoFromResponseData(const platform::Data& data);
  void handleDeferredDeepLinkInfo(const platform::Dictionary& info);
  // No application delegate takes deferred deep links on this platform.
  static bool sendDeepLinkURLToAppDelegateOnMainThread(const std::string&,
                                                       const platform::Dictionary&) {
    return false;
  }

  // ---- User properties and default event parameters ---------------------------------------

  void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters);
  void handleSetDefaultEventParametersOnWorkerQueue(
      const std::optional<platform::Dictionary>& parameters);
  platform::Dictionary
  parametersWithAddedDefaultEventParameters(const platform::Dictionary& parameters) const;
  void setUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute);
  void removeUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute);
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute);
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute);
  // The write without the enabled check, for the core's own reports.
  bool
  setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute);

 private:
  bool initializeComponentsOnWorkerQueue();
  void setComponents(std::shared_ptr<APMIdentity> identity, std::shared_ptr<APMDatabase> database,
                     std::shared_ptr<APMRemoteConfig> remoteConfig,
                     std::shared_ptr<APMAudience> audience,
                     std::shared_ptr<APMSessionReporter> sessionReporter);
  // What the front's recorder, when one is installed, is told.
  static std::shared_ptr<Recorder> recorder();

  std::string databaseName_;
  std::atomic<bool> didInitializeComponents_{false};
  std::mutex initializeComponentsLock_;
  std::shared_ptr<APMAlarm> alarm_;
  std::shared_ptr<ZULNetwork> network_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMScheduler> scheduler_;
  std::shared_ptr<APMEManagerInterface> experimentManager_;
  std::shared_ptr<APMWaitingWrites> waitingWrites_;
  // Worker queue only. The start found the database file held by another process past the
  // busy wait: it is off for the run, and each event is counted as not stored.
  bool databaseBusy_ = false;
  // The application's background task from the core's making to the end of its first start:
  // a quit meanwhile waits for the start before it tells the core.
  void beginStartTask();
  void endStartTask();
  std::atomic<platform::BackgroundTaskIdentifier> startTask_{platform::kInvalidBackgroundTask};

  // The components a wipe replaces in place, read from other threads: only under this lock.
  mutable std::mutex componentsMutex_;
  std::shared_ptr<APMIdentity> identity_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMRemoteConfig> remoteConfig_;
  std::shared_ptr<APMAudience> audience_;
  std::shared_ptr<APMSessionReporter> sessionReporter_;
  std::shared_ptr<APMSearchAdReporter> searchAdReporter_;

  std::shared_ptr<APMTCFClient> tcfClient_;
  std::optional<std::string> previousVIZAppID_;
  double initTimestamp_ = 0;
  double suspendedUploadTimestamp_ = 0;
  std::vector<std::int64_t> uploadingBundleIDs_;
  RandomSource randomSource_;
  std::string appID_;
  std::optional<std::vector<std::string>> safelistedEvents_;
  // Set from any queue by shouldDisableAdPersonalization.
  mutable std::atomic<bool> foundAdPersonalizationPlistFlag_{false};
  bool shouldUpdateNPAUserProperty_ = false;
  bool shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  bool isAnalyticsCollectionEnabled_ = false;
  bool isAnalyticsCollectionDeactivated_ = false;
  bool isNetworkRequestPending_ = false;
  // Begun on the notifying thread, ended on the worker queue or at expiry on the main thread.
  std::atomic<platform::BackgroundTaskIdentifier> backgroundTask_{platform::kInvalidBackgroundTask};
  // Passes queued by resigning or terminating that have not run yet. Until they have, the task
  // stays: an answer to an earlier request must not end the task a later pass depends on.
  std::atomic<int> backgroundTaskPassesOwed_{0};

  // APMMeasurement.cc
  class NetworkDelegate;
  std::shared_ptr<NetworkDelegate> networkDelegate_;
  // Deep links and campaign attribution
  void
  networkDeferredDeepLinkCompletionHandler(const std::optional<platform::HTTPURLResponse>& response,
                                           const platform::Data& data,
                                           const platform::ErrorPtr& error);
  // The core's own properties are made by rules that may refuse them (logged there).
  void writeAttribute(const std::shared_ptr<const APMUserAttribute>& attribute);

  // Upload scheduling and upload
  // Cancels the upload alarm, stops listening for reachability and saves the persisted state.
  void standDownUploads();
  // The adapter that passes reachability changes on to reachabilityDidChange.
  std::shared_ptr<ZULNetworkReachabilityDelegate> reachabilityListener() const;
  // False when the upload step stops before it begins: suspended, a request pending or no
  // network (the schedule is updated where that is due).
  bool canStartUpload();
  // Turns raw events into bundles until none is left or the configured count is made.
  void bundleRawEventsForUpload(APMRemoteConfig& config);
  // The oldest queued bundles within the limits; empty when the step ends here (the state
  // after that is already settled).
  std::vector<APMQueuedBundle> queuedBundlesToUpload(APMRemoteConfig& config,
                                                     APMDatabase& database);
  // The leading run that shares the first bundle's app and device identifier.
  std::vector<APMQueuedBundle>
  compatibleBundlesToUpload(const std::vector<APMQueuedBundle>& bundles);
  // Sends the bundles as one batch; the answer comes to the upload completion handler.
  void postMeasurementBatch(const std::string& url, const NanoObjectArray& bundles,
                            std::int64_t millis, double current, APMRemoteConfig& config);

  // Bundling raw events
  // Makes the run's bundle from its metadata bundle and queues it, or drops the run when
  // sampling left nothing; the answer of the pass's transaction (false rolls back).
  bool bundleRun(APMDatabase& database, std::int64_t fingerprint,
                 const std::vector<std::shared_ptr<APMRawEventData>>& rawEvents,
                 const std::vector<std::shared_ptr<APMEvent>>& events,
                 APMPBMeasurementBundle& bundle, bool& consumed);
  // The events' wire forms, sampled where the configuration asks for it; none on a failure.
  std::optional<std::vector<std::shared_ptr<APMPBEvent>>>
  sampledWireEvents(const std::vector<std::shared_ptr<APMEvent>>& events, APMRemoteConfig& config);
  // Evaluates the user properties and writes the audience results into the bundle.
  bool
  evaluateAudiencesForBundle(APMPBMeasurementBundle& bundle,
                             const std::vector<std::shared_ptr<APMPBUserAttribute>>& userProperties,
                             APMAudienceTimestampsCache& cache, double evaluationTime);

  // Sampling
  // What the aggregates of one event name say about its sampling.
  struct SamplingState;
  using SamplingStates = std::map<std::string, SamplingState>;
  // Adds every stored name's state; false, with `error` set, when they cannot be read.
  static bool readSamplingStates(APMDatabase& database, SamplingStates& states,
                                 platform::ErrorPtr* error);
  // Decides one named event, updating its name's state; true uploads the event.
  bool isEventKeptAfterSampling(APMPBEvent& event, const std::string& name, APMRemoteConfig& config,
                                double offsetSeconds, SamplingState& state);
  // Every name's state back into its stored aggregates; false, with `error` set, on a failure.
  static bool writeSamplingStates(APMDatabase& database, const SamplingStates& states,
                                  platform::ErrorPtr* error);

  // Configuration fetch
  // A failed answer: records the failure (and back-off) time and updates the upload schedule.
  void recordFailedConfigFetch(long status, const platform::ErrorPtr& error, double now);
  // Suspends uploads when the time of a successful fetch cannot be stored.
  void recordConfigFetchTime(APMDatabase* database, double now, bool notChanged);
  // Applies an answer's body inside its transaction; false rolls back.
  bool applyMeasurementConfig(const platform::Data& data);

  // On-device conversion
  std::shared_ptr<APMPrivateSetMembershipClient> privateSetMembershipClient_;
  bool isPSMRequestInProgress_ = false;
  bool isPSMRequestPostponed_ = false;
  std::int32_t PSMStartCount_ = 0;
  std::int32_t PSMRetryCount_ = 0;
  std::shared_ptr<APMAlarm> PSMRetryAlarm_;
  // First-open time in seconds: the stored one, else the core's start.
  double PSMFirstOpenTime() const;
  void handlePSMResponse(const std::optional<platform::HTTPURLResponse>& response,
                         const std::optional<platform::Data>& data, const platform::ErrorPtr& error,
                         const std::string& counterName);

  // Application states
  std::mutex appStateObserversMutex_;
  std::vector<platform::ObserverToken> appStateObservers_;
};

// Deletes a consumed run: every raw event up to its last row, and the run's metadata once no
// raw event refers to it.
bool APMDeleteProcessedRawEvents(APMDatabase& database, std::int64_t lastRowID,
                                 std::int64_t metadataFingerprint);
bool APMContainsRealtimeEvent(const std::vector<std::shared_ptr<APMEvent>>& events);
