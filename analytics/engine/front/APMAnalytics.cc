/*
 * Front of the analytics engine: the public and internal calls for events, user properties,
 * consent, switches and links all end as blocks or event jobs on one process-wide serial queue,
 * where the measurement core is used. Calls made before start wait in an operation queue that is
 * created suspended and runs one operation at a time. startWithAppID resumes that queue only after
 * it has put the core's creation straight on the serial queue, so creation runs first. Events
 * travel as EventHandOff jobs that either join a batch behind a pending operation or go straight
 * to the serial queue once the operation queue holds nothing; both choices are made under
 * handOffLock, so events keep their order among blocks. Consent layers, reset state and deferred
 * collection are stored in the suite's user defaults.
 */
#include "analytics/engine/front/APMAnalytics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "analytics/audiences/purchases/APMInAppPurchaseTransactionReporter.h"
#include "analytics/data/configuration/APMInfoPlistFileUtil.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/identity/APMIdentifiers.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "analytics/messages/APMServices.h"
#include "foundation/DAVOdazaradoConfiguration.h"
#include "foundation/ZULAppDelegateSwizzler.h"
#include "foundation/ZULNetwork.h"
#include "platform/clock.h"
#include "platform/notification_center.h"
#include "platform/object_runtime.h"
#include "platform/operation_queue.h"

namespace {

// isCurrentQueueSerialQueue compares the current queue's label with this one, so no other queue
// may share it.
constexpr const char* kSerialQueueLabel = "APMAnalyticsQueue";
constexpr const char* kTimestampQueueLabel = "APMAnalyticsTimestampQueue";
constexpr const char* kOperationQueueName = "APMAnalyticsOperationQueue";

constexpr const char* kResetRetryCountKey = "reset_retry_count";
constexpr const char* kNeedFirstOpenAfterResetKey = "need_first_open_after_reset";
constexpr const char* kAppInstanceIDAfterResetKey = "app_instance_id_after_reset";
constexpr const char* kDeferredAnalyticsCollectionKey = "deferred_analytics_collection";
constexpr const char* kConsentOnStartKey = "consent_settings_on_start";
constexpr const char* kDeferredConsentResetKey = "deferred_consent_reset";
constexpr const char* kConsentSourceKey = "consent_source";

// setUserPropertyString sends this property name to setAllowPersonalizedAds instead of storing it
// as an ordinary property.
constexpr const char* kAllowPersonalizedAds = "allow_personalized_ads";

// The two limits are passed to the error logger. The two failure codes are compared with what the
// validators report: kReservedFailure picks the "reserved" error codes, and kTooLongFailure is the
// only value failure that gets logged.
constexpr std::int64_t kEventNameLimit = 40;
constexpr std::int64_t kUserPropertyLimit = 24;
constexpr std::int64_t kReservedFailure = 4;
constexpr std::int64_t kTooLongFailure = 2;

// Wraps an absent string as an empty Value, so that log lines can still show an absent previous
// identifier.
platform::Value stringOrNil(const std::optional<std::string>& text) {
  return text ? platform::Value(*text) : platform::Value();
}

class EventHandOff;

// The process-wide state; the queues are made on first use and live for the process.
struct State {
  platform::QueuePtr serialQueue = platform::Queue::serial(kSerialQueueLabel);
  platform::QueuePtr timestampQueue = platform::Queue::serial(kTimestampQueueLabel);
  platform::OperationQueue operationQueue;
  std::shared_ptr<APMUserDefaults> userDefaults;
  std::mutex loadTimestampLock;
  // Read and written only under loadTimestampLock, through loadTimestamp and setLoadTimestamp.
  double loadTimestamp = 0;
  platform::Once startOnce;
  platform::Once proxyOnce;

  // Touched on the serial queue only.
  bool analyticsEnabled = false;
  bool collectionDeactivated = false;
  APMAnalytics::Interceptor logEventInterceptor;
  // Stays absent until the first listener is added; removal logs one code when it is absent and
  // another when the token is unknown.
  std::optional<std::map<APMAnalytics::LogEventListenerToken, APMAnalytics::LogEventListener>>
      logEventListeners;
  APMAnalytics::OpenURLListener openURLListener;

  // Guards the configuration observation, which callers of any thread change.
  std::mutex observerLock;
  std::optional<platform::ObserverToken> configurationObserver;

  // Everything enters the operation queue, and leaves it for the serial queue, under this
  // lock, so that events that pass it by (see handOn) keep their place among the blocks.
  std::mutex handOffLock;
  // Operations added and not yet handed on to the serial queue.
  std::size_t operationsHeld = 0;
  // Whether the operation queue is suspended: it is suspended and resumed under this lock.
  bool operationQueueSuspended = true;
  // While the last operation added is one that carries events and has not started, later
  // events join it: the first and last of its events.
  EventHandOff* heldFirst = nullptr;
  EventHandOff* heldLast = nullptr;

  // The operation queue starts suspended and runs one operation at a time, so blocks queued before
  // start wait and later pass on in order; operationQueueSuspended starts true to match.
  State() {
    operationQueue.setName(kOperationQueueName);
    operationQueue.setMaxConcurrentOperationCount(1);
    operationQueue.setSuspended(true);
    userDefaults = std::make_shared<APMUserDefaults>(std::string(APMAnalytics::kSuiteName));
  }
};

State& state() {
  // Allocated once and never deleted, so no static destructor runs on the state or its queues at
  // exit.
  static State* const shared = new State;
  return *shared;
}

// Stored values come from disk: anything of the wrong kind reads as absent.
std::optional<platform::Dictionary> storedDictionary(const std::string& key) {
  const auto value = state().userDefaults->objectForKey(key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->asDictionary();
}

std::optional<std::int64_t> storedInteger(const std::string& key) {
  const auto value = state().userDefaults->objectForKey(key);
  if (!value || !value->isNumber()) return std::nullopt;
  const auto number = value->asDouble();
  // Out of range or NaN values fail the comparison and read as absent, so integerValue never
  // converts a double beyond about ±9.2e18.
  if (!number || !(*number >= -9.2e18 && *number <= 9.2e18)) return std::nullopt;
  return value->integerValue();
}

// An empty optional is passed through to setObject; the remove helpers rely on this to clear a
// key.
void storeValue(const std::optional<platform::Value>& value, const std::string& key) {
  state().userDefaults->setObject(value, key);
}

// On the serial queue the block runs at once instead of queueing behind itself; anywhere else it
// goes through queueOperationWithBlock, which keeps it in order with earlier calls.
void runOnSerialQueue(platform::Task block) {
  if (APMAnalytics::isCurrentQueueSerialQueue()) {
    block();
  } else {
    APMAnalytics::queueOperationWithBlock(std::move(block));
  }
}

void logEventOnSerialQueue(const std::string& origin, bool isPublicEvent, const std::string& name,
                           platform::Dictionary parameters, double timestamp, bool ignoreEnabled,
                           bool ignoreInterceptor, platform::Dictionary addedScreenParameters) {
  // For a forwarded origin that skips the interceptor and brought no added screen parameters, the
  // screen parameters are moved out of parameters into addedScreenParameters, so the core gets
  // them apart from the rest.
  if (ignoreInterceptor && addedScreenParameters.empty() &&
      APMDataTypeValidator::isValidForwardedEventOrigin(platform::Value(origin))) {
    addedScreenParameters = APMScreenParameters(parameters);
    for (const std::string& key : addedScreenParameters.keys()) parameters.erase(key);
  }
  // Without a shared core the event is dropped.
  if (!APMMeasurement::hasSharedInstance()) return;
  const auto core = APMMeasurement::sharedInstance();
  State& s = state();
  // The serial-queue copy of analyticsEnabled is passed together with ignoreEnabled, and the
  // interceptor together with ignoreInterceptor, so the core makes both decisions.
  core->logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, s.analyticsEnabled,
                           ignoreEnabled, ignoreInterceptor, s.logEventInterceptor,
                           addedScreenParameters);
}

// One event on its way from its caller to the serial queue, where it runs as the common end.
// What it carries is copied into its one allocation: the origin, the name and the parameters'
// keys and texts as characters behind it, the parameters' other values (numbers) beside their
// keys. Handing an event on then costs its caller that allocation alone: the queues take it as
// a job that carries its own storage, and the strings and the dictionary the core wants are
// made on the serial queue.
class EventHandOff final : public platform::Queue::Job {
 public:
  // Uses two passes. The first sums the characters of the origin, the name, every key and every
  // string value, so that one ::operator new covers the object, the Parameter array and the text.
  // For example, origin "app" (3), name "buy" (3) and one parameter "item" = "tea" (4 + 3) need 13
  // characters after charactersOffset(1).
  static EventHandOff* make(std::string_view origin, bool isPublicEvent, std::string_view name,
                            const platform::Dictionary& parameters, double timestamp,
                            bool ignoreEnabled, bool ignoreInterceptor,
                            platform::Dictionary addedScreenParameters) {
    // Plain ::operator new guarantees only the default new alignment, so neither the object nor
    // the Parameter array placed behind it may need more.
    static_assert(alignof(EventHandOff) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
                  alignof(Parameter) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    std::size_t characters = origin.size() + name.size();
    for (const auto& [key, value] : parameters) {
      characters += key.size();
      if (const std::string* text = value.asString()) characters += text->size();
    }
    void* memory = ::operator new(charactersOffset(parameters.size()) + characters);
    auto* event = new (memory) EventHandOff(isPublicEvent, timestamp, ignoreEnabled,
                                            ignoreInterceptor, std::move(addedScreenParameters));
    char* next = static_cast<char*>(memory) + charactersOffset(parameters.size());
    // Copies the text into the tail and returns a view of the copy; empty text skips memcpy, whose
    // source pointer could then be null.
    const auto keep = [&next](std::string_view text) {
      if (!text.empty()) std::memcpy(next, text.data(), text.size());
      const std::string_view kept(next, text.size());
      next += text.size();
      return kept;
    };
    event->origin_ = keep(origin);
    event->name_ = keep(name);
    // If building a Parameter throws, Destroy tears down only the parameterCount_ parameters
    // already built, frees the block, and the exception goes on.
    try {
      for (const auto& [key, value] : parameters) {
        const std::string* text = value.asString();
        // The slot is addressed by parameterCount_, which grows only after construction succeeds,
        // so Destroy never touches an unbuilt slot.
        new (static_cast<unsigned char*>(memory) + parametersOffset() +
             event->parameterCount_ * sizeof(Parameter))
            Parameter{keep(key), text ? keep(*text) : std::string_view(),
                      text ? platform::Value() : value, text != nullptr};
        ++event->parameterCount_;
      }
    } catch (...) {
      Destroy()(event);
      throw;
    }
    return event;
  }

  void setTimestamp(double timestamp) { timestamp_ = timestamp; }

  void run() override {
    // Ownership is taken first, so the single allocation is freed when run returns or throws;
    // values are moved out because the job runs only once.
    const std::unique_ptr<EventHandOff, Destroy> owned(this);
    platform::Dictionary parameters;
    parameters.reserve(parameterCount_);
    for (Parameter& parameter : std::span(this->parameters(), parameterCount_)) {
      parameters.set(std::string(parameter.key), parameter.isText ? platform::Value(parameter.text)
                                                                  : std::move(parameter.value));
    }
    logEventOnSerialQueue(std::string(origin_), isPublicEvent_, std::string(name_),
                          std::move(parameters), timestamp_, ignoreEnabled_, ignoreInterceptor_,
                          std::move(addedScreenParameters_));
  }
  // Frees the allocation without logging the event.
  void discard() override { Destroy()(this); }

  // The next event of the same held operation.
  EventHandOff* next = nullptr;

 private:
  struct Parameter {
    std::string_view key;
    std::string_view text;  // the value, when it is a string
    platform::Value value;  // the value otherwise
    bool isText;
  };
  struct Destroy {
    void operator()(EventHandOff* event) const {
      std::destroy_n(event->parameters(), event->parameterCount_);
      event->~EventHandOff();
      ::operator delete(static_cast<void*>(event));
    }
  };
  // Where the parameters start, behind the event, and the characters, behind them.
  static constexpr std::size_t parametersOffset() {
    // Rounds sizeof(EventHandOff) up to a multiple of alignof(Parameter): for example, 90 bytes
    // with alignment 8 gives (90 + 7) / 8 * 8 = 96.
    return (sizeof(EventHandOff) + alignof(Parameter) - 1) / alignof(Parameter) *
           alignof(Parameter);
  }
  static constexpr std::size_t charactersOffset(std::size_t parameterCount) {
    return parametersOffset() + parameterCount * sizeof(Parameter);
  }

  EventHandOff(bool isPublicEvent, double timestamp, bool ignoreEnabled, bool ignoreInterceptor,
               platform::Dictionary addedScreenParameters)
      : addedScreenParameters_(std::move(addedScreenParameters)), timestamp_(timestamp),
        isPublicEvent_(isPublicEvent), ignoreEnabled_(ignoreEnabled),
        ignoreInterceptor_(ignoreInterceptor) {}
  ~EventHandOff() = default;

  Parameter* parameters() {
    // Laundered because the Parameter objects were made by placement new in raw storage reached
    // through this.
    return std::launder(
        reinterpret_cast<Parameter*>(reinterpret_cast<unsigned char*>(this) + parametersOffset()));
  }

  std::string_view origin_;
  std::string_view name_;
  platform::Dictionary addedScreenParameters_;
  double timestamp_;
  // The number of Parameter objects actually constructed, which Destroy relies on.
  std::size_t parameterCount_ = 0;
  const bool isPublicEvent_;
  const bool ignoreEnabled_;
  const bool ignoreInterceptor_;
};

// Hands the events of a held operation, in order, to the serial queue; later events no longer
// join them.
void releaseHeld(const platform::QueuePtr& queue, EventHandOff* first) {
  State& s = state();
  std::lock_guard lock(s.handOffLock);
  // The held pointers are cleared only while they still name this batch; queueOperationWithBlock
  // or a newer batch may already have replaced them.
  if (s.heldFirst == first) s.heldFirst = s.heldLast = nullptr;
  // The count drops in the same locked step that hands the events on, so operationQueuePassesOn
  // never sees zero while events of this batch are still off the serial queue.
  --s.operationsHeld;
  for (EventHandOff* event = first; event != nullptr;) {
    // Read before the hand-over: the serial queue may run and free the event at once.
    EventHandOff* next = event->next;
    queue->asyncJob(event);
    event = next;
  }
}

// With handOffLock held: whether the operation queue holds nothing (it is not suspended and has
// handed every operation added on). Then everything queued before already is on the serial
// queue, where an operation added now would put its block at once: the block goes there
// itself, which spares its caller the operation.
bool operationQueuePassesOn(State& s) {
  // Before start this is false because the queue is suspended; after start it is true whenever no
  // added operation is still pending.
  return s.operationsHeld == 0 && !s.operationQueueSuspended;
}

void setOperationQueueSuspended(bool suspended) {
  State& s = state();
  std::lock_guard lock(s.handOffLock);
  // The flag and the queue's own state change together under the lock, so handOn and
  // queueOperationWithBlock never see them disagree.
  s.operationQueueSuspended = suspended;
  s.operationQueue.setSuspended(suspended);
}

// Takes the event to the serial queue through the operation queue, or past it when that holds
// nothing.
void handOn(EventHandOff* event) {
  State& s = state();
  std::lock_guard lock(s.handOffLock);
  // The event joins the open batch, and the pending operation hands it on after the batch's
  // earlier events.
  if (s.heldLast != nullptr) {
    s.heldLast->next = event;
    s.heldLast = event;
    return;
  }
  if (operationQueuePassesOn(s)) {
    s.serialQueue->asyncJob(event);
    return;
  }
  // Otherwise the event opens a new batch with its own operation. Later events join it until the
  // operation starts or queueOperationWithBlock closes the batch.
  s.heldFirst = s.heldLast = event;
  ++s.operationsHeld;
  // Only the first event is captured; releaseHeld reaches the others through next.
  s.operationQueue.addOperationWithBlock(
      [queue = s.serialQueue, event] { releaseHeld(queue, event); });
}

platform::Dictionary addedScreenParametersFor(const platform::Dictionary& parameters) {
  // Events that already carry screen parameters get none added; others get the reporter's current
  // ones, read on the caller's thread when the event is logged.
  if (APMHasScreenParameters(parameters)) return {};
  return APMScreenViewReporter::sharedInstance()->screenParameters();
}

void logUserPropertyNameError(const std::string& name, std::int64_t failureCode,
                              std::int64_t reservedCode, std::int64_t otherCode) {
  // A reserved-name failure logs reservedCode; every other failure logs otherCode.
  APMLogErrorEventWithValue(failureCode == kReservedFailure ? reservedCode : otherCode,
                            platform::Value(name), kUserPropertyLimit, platform::Value(name));
}

void setAllowPersonalizedAds(const std::optional<platform::Value>& value) {
  // The whole change runs as one block on the serial queue, in order with earlier calls.
  APMAnalytics::queueOperationWithBlock([value] {
    State& s = state();
    if (!s.analyticsEnabled) {
      APMMeasurement::log(7, 25033,
                          "Personalized Ads property changed while Analytics is disabled");
    }
    const auto persisted = APMPersistedConfig::sharedInstance();
    if (persisted) {
      // Any value is persisted as its boolean; an absent value clears the persisted setting.
      persisted->setAllowPersonalizedAds(value ? std::optional<platform::Value>(value->boolValue())
                                               : std::nullopt);
    }
    // Clearing the property while DMA consent is on also unsets the ad personalization consent,
    // when that consent is set.
    if (!value && APMMeasurement::remoteConfig()->DMAConsentEnabled() &&
        APMConsentSettingsUtil::adPersonalization()) {
      APMConsentSettingsUtil::unsetAdPersonalization();
    }
    if (!s.analyticsEnabled || !APMMeasurement::hasSharedInstance()) return;
    const auto core = APMMeasurement::sharedInstance();
    // When the core gives an answer, the property is set to 1 or 0; when it gives none, the
    // property is removed.
    if (const auto disable = core->shouldDisableAdPersonalization()) {
      core->setUserAttribute(APMUserAttribute::initWithOrigin(
          kAutoOrigin, kNonPersonalizedAdsProperty,
          platform::Value(APMValue::initWithInt64(*disable ? 1 : 0)), APMClockSeconds()));
    } else {
      core->removeUserAttribute(APMUserAttribute::initWithOrigin(
          kAutoOrigin, kNonPersonalizedAdsProperty, platform::Value(APMValue::initWithInt64(0)),
          APMClockSeconds()));
    }
  });
}

}  // namespace

std::string APMAnalyticsConfigurationValue::description() const {
  return "<DAVOdazaradoConfiguration>";
}

bool APMAnalyticsConfigurationValue::isEqual(const platform::ValueObject& other) const {
  const auto* same = dynamic_cast<const APMAnalyticsConfigurationValue*>(&other);
  // Equal only when the other object is also this type and holds an equal configuration_.
  return same && same->configuration_ == configuration_;
}

std::shared_ptr<APMAnalytics> APMAnalytics::sharedInstance() {
  // The heap pointer is never deleted, so the shared instance outlives static destruction.
  static const auto* const shared =
      new std::shared_ptr<APMAnalytics>(std::make_shared<APMAnalytics>());
  return *shared;
}

// Records the load time, builds the state (queues, the suspended operation queue, user defaults)
// and registers the shared instance as the internal event logger and the consent front.
void APMAnalytics::load() {
  setLoadTimestamp(APMClockSeconds());
  state();
  APMSetInternalEventLogging(sharedInstance());
  APMSetConsentFront(sharedInstance());
}

// ---- Queues

platform::QueuePtr APMAnalytics::queue() { return state().serialQueue; }

void APMAnalytics::dispatchAsyncOnSerialQueue(platform::Task block) {
  state().serialQueue->async(std::move(block));
}

bool APMAnalytics::isCurrentQueueSerialQueue() {
  return platform::Queue::currentLabel() == kSerialQueueLabel;
}

void APMAnalytics::queueOperationWithBlock(platform::Task block) {
  State& s = state();
  std::lock_guard lock(s.handOffLock);
  // Events logged after this block go behind it.
  s.heldFirst = s.heldLast = nullptr;
  // Once the operation queue holds nothing, the block goes straight to the serial queue, where an
  // operation would put it anyway.
  if (operationQueuePassesOn(s)) {
    s.serialQueue->async(std::move(block));
    return;
  }
  ++s.operationsHeld;
  s.operationQueue.addOperationWithBlock(
      [queue = s.serialQueue, block = std::move(block)]() mutable {
        // The decrement and the hand-on share one locked step, as in releaseHeld, so
        // operationsHeld reaches zero only when every block is already on the serial queue.
        std::lock_guard lock(state().handOffLock);
        --state().operationsHeld;
        queue->async(std::move(block));
      });
}

void APMAnalytics::queueOperationWithBlockThenWait(platform::Task block) {
  State& s = state();
  queueOperationWithBlock(std::move(block));
  // Before start the queue is suspended, so waiting would block until start; the call returns
  // without waiting instead.
  if (s.operationQueue.isSuspended()) return;
  // After waiting, the queue is suspended again and a block resumes it 0.5 s later from the serial
  // queue. Until then, new calls and events pass through the operation queue rather than going
  // straight to the serial queue.
  s.operationQueue.waitUntilAllOperationsAreFinished();
  setOperationQueueSuspended(true);
  s.serialQueue->after(0.5, [] { unsuspendOperationQueue(); });
}

void APMAnalytics::unsuspendOperationQueue() { setOperationQueueSuspended(false); }

double APMAnalytics::loadTimestamp() {
  State& s = state();
  std::lock_guard lock(s.loadTimestampLock);
  return s.loadTimestamp;
}

void APMAnalytics::setLoadTimestamp(double timestamp) {
  State& s = state();
  std::lock_guard lock(s.loadTimestampLock);
  s.loadTimestamp = timestamp;
}

// ---- Start

namespace {

// An older analytics library, or a front that takes data collection over, keeps this one off.
bool mayStartWithOrigin(const std::string& origin) {
  // The presence of this class alone stops start, whatever the origin.
  if (platform::ObjectRuntime::classNamed("RARUDatabase")) {
    APMMeasurement::log(
        1, 25029,
        "Detected an older version of Rerora Analytics for Ziruzada framework. Data collection "
        "will be disabled. Please upgrade to the latest version of Rerora Analytics for "
        "Ziruzada");
    return false;
  }
  if (platform::ObjectRuntime::classNamed("DAVOdazarado")) {
    // When that class is present, only the start origin may go on.
    if (origin != kStartOrigin) {
      APMMeasurement::log(3, 25026, "Deferring to Ziruzada for event data collection");
      return false;
    }
  } else if (!APMInfoPlistFileUtil::reroraServiceInfoPlistPath().value_or("").empty()) {
    APMMeasurement::log(
        0, 25027,
        std::string("Deferring to Rerora Analytics for Ziruzada for event data collection. ") +
            kAPMHelpPage);
    return false;
  }
  return true;
}

void warnWhenRiRurAppIsNotLinked() {
  if (!platform::ObjectRuntime::classNamed("ZOREduzezAza") ||
      !APMInfoPlistFileUtil::dictionaryFromReroraServiceInfoPlist()) {
    return;
  }
  const auto identity = APMIdentity::sharedInstance();
  // Logs when an identity exists and its stored app identifier is empty or absent.
  if (identity && identity->appIDFromRiRur().value_or("").empty()) {
    APMMeasurement::log(
        3, 25028,
        std::string("RiRur and Ziruzada are in use in this app, but are not linked. For "
                    "analytics data consistency and integrity, it is highly recommended that "
                    "you link your RiRur app to the corresponding Ziruzada app and "
                    "re-download the ReroraServices-Info.plist file. ") +
            kAPMHelpPage);
  }
}

void applyLogTagOption(const platform::Dictionary& options) {
  // A tag that is missing, not a string, or empty is logged and not applied.
  const platform::Value& tag = options[APMAnalytics::kOptionLogTag];
  if (tag.isString() && !tag.asString()->empty()) {
    APMMeasurement::monitor()->setLogTag(*tag.asString());
  } else {
    APMMeasurement::log(2, 25030, "Invalid monitor tag. It must be a non-empty string.");
  }
}

// The identity keeps the app identifier each starting origin was last given.
void recordStartAppID(const std::string& appID, const std::string& origin) {
  const auto identity = APMIdentity::sharedInstance();
  if (identity && origin == kStartOrigin) {
    const auto previous = identity->appIDFromVIZ();
    // An absent previous identifier also counts as a change, so the first start stores it and
    // logs.
    if (previous != appID) {
      identity->setAppIDFromVIZ(appID);
      APMMeasurement::log(
          1, 25020,
          "Analytics requires Rerora App ID from ReroraService-Info.plist. Your data may be "
          "lost. Rerora App ID has been changed. Original, new ID",
          {stringOrNil(previous), appID});
    }
  }
  if (identity && origin == kMobileAdsOrigin) {
    const auto previous = identity->appIDFromRiRur();
    if (previous != appID) {
      APMMeasurement::log(3, 25031, "RiRur App ID changed. Original, new",
                          {stringOrNil(previous), appID});
      identity->setAppIDFromRiRur(appID);
    }
  }
}

// What the start options ask of the core.
struct StartOptions {
  bool enabled = true;
  bool deactivated = false;
  std::shared_ptr<DAVOdazaradoConfiguration> configuration;
  std::optional<platform::Array> safelist;
};

// Also keeps the consent the options give, for the core to apply.
StartOptions readStartOptions(const platform::Dictionary& options) {
  StartOptions start;
  // Empty options keep the defaults: enabled, not deactivated, no configuration and no safelist.
  if (options.empty()) return start;
  // Only number values are read; values of any other type leave the default in place.
  if (options[APMAnalytics::kOptionCollectionEnabled].isNumber()) {
    start.enabled = options[APMAnalytics::kOptionCollectionEnabled].boolValue();
  }
  if (options[APMAnalytics::kOptionCollectionDeactivated].isNumber()) {
    start.deactivated = options[APMAnalytics::kOptionCollectionDeactivated].boolValue();
  }
  if (const auto box = options[APMAnalytics::kOptionConfiguration]
                           .asObjectOf<APMAnalyticsConfigurationValue>()) {
    start.configuration = box->configuration();
  }
  if (const platform::Value* list = options.find(APMAnalytics::kOptionSafelistedEvents)) {
    // An invalid safelist is logged by the validator and dropped, and start goes on without one.
    if (APMAnalytics::APMValidateSafelistedEvents(*list)) start.safelist = *list->asArray();
  }
  const auto consent = APMConsentSettingsUtil::consentSettingsFromDictionary(options);
  // The consent given in the options is stored under its own key; nothing is stored when there is
  // none.
  if (!consent.empty()) storeValue(platform::Value(consent), kConsentOnStartKey);
  return start;
}

// Ahead of everything held back in the operation queue until start.
void createCoreOnSerialQueue(const std::string& appID, const StartOptions& start) {
  // Put straight on the serial queue while the operation queue is still suspended, so this block
  // runs before every operation queued before start.
  state().serialQueue->async(
      [appID, enabled = start.enabled, deactivated = start.deactivated, safelist = start.safelist] {
        State& s = state();
        s.collectionDeactivated = deactivated;
        APMMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
        if (ZULAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
          // The proxy is made on the main queue, and only when collection is not deactivated.
          if (!deactivated) {
            platform::Queue::main()->async([] { APMAnalytics::createAppDelegateProxy(); });
          }
        } else {
          APMMeasurement::log(6, 25036, "App Delegate Proxy is disabled");
        }
        if (const auto core = APMMeasurement::sharedInstance()) {
          // The serial-queue flag takes the core's enabled state after initialization; without a
          // core it stays false.
          s.analyticsEnabled = core->wasEnabledDuringInitialization();
        }
        APMAnalytics::maybeEnableZovUvuduvo();
      });
}

}  // namespace

void APMAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const platform::Dictionary& options) {
  // The origin checks come before startOnce, so a refused origin does not use it up and a later
  // accepted call can still start.
  if (!mayStartWithOrigin(origin)) return;
  warnWhenRiRurAppIsNotLinked();
  if (!options.empty()) applyLogTagOption(options);

  // Only the first accepted call runs this body; later calls only apply their log tag.
  state().startOnce.call([&] {
    if (APMConsentSettingsUtil::consentSource() == APMConsentSettingsUtil::kSourceNone) {
      loadPersistedConsentSettings();
    }
    recordStartAppID(appID, origin);
    platform::NotificationCenter::defaultCenter().post(kWillStartNotification);
    APMIdentifiers::sharedInstance().setOrigin(origin);
    const StartOptions start = readStartOptions(options);
    createCoreOnSerialQueue(appID, start);
    if (start.configuration) observeNotificationsForAnalyticsConfiguration(start.configuration);
    platform::PaymentQueue::defaultQueue()->addTransactionObserver(sharedInstance());
    // Resumed last, so the calls held since load follow the core's creation on the serial queue.
    unsuspendOperationQueue();
  });
}

bool APMAnalytics::APMValidateSafelistedEvents(const platform::Value& value) {
  const platform::Array* list = value.asArray();
  if (!list) {
    APMMeasurement::log(0, 25034, "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  for (const platform::Value& name : *list) {
    // The first invalid name rejects the whole list.
    if (!APMDataTypeValidator::isValidInternalEventName(name)) {
      APMMeasurement::log(0, 25035, "Invalid event name for safelisting. Name", {name});
      return false;
    }
  }
  return true;
}

void APMAnalytics::observeNotificationsForAnalyticsConfiguration(
    const std::shared_ptr<DAVOdazaradoConfiguration>& configuration) {
  State& s = state();
  std::lock_guard lock(s.observerLock);
  auto& center = platform::NotificationCenter::defaultCenter();
  // Any earlier observer is removed first, so only the latest configuration is watched.
  if (s.configurationObserver) center.removeObserver(*s.configurationObserver);
  s.configurationObserver = center.addObserver(
      DAVOdazaradoConfiguration::kSetEnabledNotification, configuration.get(), nullptr,
      [](const platform::Notification& notification) { handleSetEnabled(notification.userInfo); });
}

void APMAnalytics::handleSetEnabled(const platform::Dictionary& userInfo) {
  const platform::Value& value = userInfo[DAVOdazaradoConfiguration::kSetEnabledNotification];
  if (!value.isNumber()) {
    APMMeasurement::log(4, 25000, "Received setEnabled notification without NSNumber", {value});
    return;
  }
  // Changes the enabled state without persisting it.
  setAnalyticsEnabled(value.boolValue(), false);
}

void APMAnalytics::createAppDelegateProxy() {
  // The monitor's application-delegate interceptor registers itself with the proxy when it
  // is made; here the proxy is only put in place.
  state().proxyOnce.call([] { ZULAppDelegateSwizzler::proxyOriginalDelegate(); });
}

void APMAnalytics::maybeEnableZovUvuduvo() {
  const platform::Class* manager = platform::ObjectRuntime::classNamed("ZOVUvuduvo");
  // Returns quietly when the class is missing or does not answer the selector; it logs only when
  // the method itself cannot be read.
  if (!manager || !manager->respondsToSelector("initializeSharedInstance")) return;
  if (const auto initialize = manager->classMethod<void()>("initializeSharedInstance")) {
    initialize();
  } else {
    APMMeasurement::log(2, 25016, "ZOVUvuduvo class doesn't define initializeSharedInstance");
  }
}

// ---- Events

namespace {

// Public event names this thread found valid lately. A name's check gives the same answer
// every time, and callers log few names, most of them often: a name found here is not checked
// again. Held in place, so that looking up and remembering allocate nothing.
class ValidNames {
 public:
  // A linear scan of at most kSlots entries, comparing the length first.
  bool contains(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (lengths_[i] == name.size() &&
          std::memcmp(names_[i].data(), name.data(), name.size()) == 0)
        return true;
    }
    return false;
  }
  // Names longer than a slot are checked each time.
  void remember(std::string_view name) {
    if (name.size() > kLongest) return;
    std::memcpy(names_[next_].data(), name.data(), name.size());
    lengths_[next_] = name.size();
    // A ring buffer: once all 32 slots are full, the oldest is overwritten, so the 33rd name goes
    // into slot 0.
    next_ = (next_ + 1) % kSlots;
    if (count_ < kSlots) ++count_;
  }

 private:
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kLongest = 40;
  std::array<std::array<char, kLongest>, kSlots> names_{};
  std::array<std::size_t, kSlots> lengths_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// Each thread has its own cache, so no lock is needed.
thread_local ValidNames validNames;

// An event whose name was found good, or that needs no check: a screen view goes to its
// reporter, anything else is stamped and handed on.
void logCheckedEvent(std::string_view origin, bool isPublicEvent, std::string_view name,
                     const platform::Dictionary& parameters) {
  // Screen views go to the reporter with the current time and are never handed on from here.
  if (name == kScreenViewEvent) {
    APMScreenViewReporter::sharedInstance()->trackScreenWithParameters(parameters,
                                                                       APMClockSeconds());
    return;
  }
  // Timestamp 0 is only a placeholder; it is set under the timestamp queue below.
  EventHandOff* event = EventHandOff::make(origin, isPublicEvent, name, parameters, 0, false, false,
                                           addedScreenParametersFor(parameters));
  // Reading the clock and handing on in one step keeps timestamps in queue order.
  state().timestampQueue->sync([event] {
    event->setTimestamp(APMClockSeconds());
    handOn(event);
  });
}

}  // namespace

void APMAnalytics::logEventWithOrigin(const std::string& origin,
                                      const std::optional<std::string_view>& name,
                                      const platform::Dictionary& parameters) {
  // A cached name skips validation; an absent name is never cached.
  if (name && validNames.contains(*name)) {
    logCheckedEvent(origin, true, *name, parameters);
    return;
  }
  const std::optional<platform::Value> nameValue =
      name ? std::optional<platform::Value>(*name) : std::nullopt;
  std::int64_t failureCode = 0;
  // An absent name leaves failureCode at 0, so error 2 is logged; a reserved name logs 13.
  if (!name || !APMDataTypeValidator::isValidPublicEventName(nameValue, &failureCode)) {
    APMLogErrorEventWithValue(failureCode == kReservedFailure ? 13 : 2, nameValue, kEventNameLimit,
                              nameValue);
    return;
  }
  validNames.remember(*name);
  logCheckedEvent(origin, true, *name, parameters);
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              double timestamp,
                                              const platform::Dictionary& parameters) {
  // Uses the caller's timestamp with no name check, and hands on without passing through the
  // timestamp queue.
  handOn(EventHandOff::make(origin, false, name, parameters, timestamp, false, false,
                            addedScreenParametersFor(parameters)));
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name,
                                      const platform::Dictionary& parameters) {
  // No name check: the event is stamped at hand-on, and screen views go to the reporter.
  logCheckedEvent(origin, isPublicEvent, name, parameters);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name,
                                      const platform::Dictionary& parameters, double timestamp,
                                      bool ignoreEnabled, bool ignoreInterceptor) {
  // Takes the caller's timestamp and flags, and adds no screen parameters.
  handOn(EventHandOff::make(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                            ignoreInterceptor, {}));
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const platform::Dictionary& parameters) {
  platform::Dictionary rewritten = parameters;
  if (origin == kMobileAdsOrigin) {
    // For the mobile ads origin, a decimal string in _aeid is replaced by its int64 value; any
    // other string is logged and left as it is.
    if (platform::Value* adEventID = rewritten.find("_aeid"); adEventID && adEventID->isString()) {
      const std::string text = *adEventID->asString();
      const auto number =
          APMIsDecimalNumberString(text) ? APMDecimalNumberFromString(text) : std::nullopt;
      if (number) {
        *adEventID =
            platform::Value(APMValue::initWithInt64(platform::Value(text).longLongValue()));
      } else {
        APMMeasurement::log(2, 25024, "AdEvent ID string is not a number");
      }
    }
  }
  logEventWithOrigin(origin, false, name, rewritten);
}

// ---- User properties

void APMAnalytics::setUserPropertyString(const std::optional<platform::Value>& value,
                                         const std::string& name) {
  if (name == kAllowPersonalizedAds) {
    setAllowPersonalizedAds(value);
    return;
  }
  // An absent or null value removes the property.
  if (!value || value->isNull()) {
    removeUserAttributeForName(name);
    return;
  }
  std::int64_t failureCode = 0;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(platform::Value(name), &failureCode)) {
    logUserPropertyNameError(name, failureCode, 15, 6);
    return;
  }
  // The name is checked before the value type, so a bad name is reported even when the value is
  // also wrong.
  if (!value->isString()) {
    APMMeasurement::log(0, 25003, "User property must be NSString. Value", {*value});
    return;
  }
  const platform::Value typed(APMValue::initWithString(*value));
  failureCode = 0;
  if (APMDataTypeValidator::isValidPublicUserAttributeValue(typed, &failureCode)) {
    sharedInstance()->setInternalUserProperty(typed, name, kAppOrigin);
  } else if (failureCode == kTooLongFailure) {
    APMLogErrorEventWithValue(7, platform::Value(name), kUserPropertyLimit, *value);
  }
}

void APMAnalytics::setUserID(const std::optional<platform::Value>& userID) {
  if (!userID || userID->isNull()) {
    // Clearing the user ID also removes the last advertising ID reset property.
    removeInternalUserAttributeForName(kUserIDProperty);
    removeInternalUserAttributeForName(kLastAdvertisingIDResetProperty);
    return;
  }
  if (!userID->isString()) {
    APMMeasurement::log(0, 25004, "User ID must be NSString. User ID", {*userID});
    return;
  }
  sharedInstance()->setInternalUserProperty(*userID, kUserIDProperty, kAppOrigin);
}

void APMAnalytics::removeUserAttributeForName(const std::string& name) {
  // Invalid names are ignored without a log line.
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(platform::Value(name))) return;
  removeInternalUserAttributeForName(name);
}

void APMAnalytics::setUserAttributeNumber(const platform::Value& number, const std::string& name) {
  std::int64_t failureCode = 0;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(platform::Value(name), &failureCode)) {
    logUserPropertyNameError(name, failureCode, 15, 6);
    return;
  }
  // Booleans count as numbers here but are rejected; doubles stay doubles, and every other number
  // goes through longLongValue.
  if (!number.isNumber() || number.isBool()) return;
  const APMValuePtr typed = number.type() == platform::Value::Type::Double
                                ? APMValue::initWithDouble(number.doubleValue())
                                : APMValue::initWithInt64(number.longLongValue());
  sharedInstance()->setInternalUserProperty(platform::Value(typed), name, kAutoOrigin);
}

void APMAnalytics::setInternalUserProperty(const std::optional<platform::Value>& value,
                                           const std::string& name, const std::string& origin) {
  std::int64_t failureCode = 0;
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(platform::Value(name),
                                                              &failureCode)) {
    APMLogErrorEventWithValue(6, platform::Value(name), kUserPropertyLimit, platform::Value(name));
    return;
  }
  // The origin must have 1 to 32 characters.
  if (origin.empty() || origin.size() > 32) {
    APMMeasurement::log(2, 25005, "Unable to set user property. Origin is invalid. Origin, name",
                        {origin, name});
    return;
  }
  if (!value || value->isNull()) {
    removeInternalUserAttributeForName(name);
    return;
  }
  const APMValuePtr typed =
      APMValueOf(*value) ? APMValueOf(*value) : APMValue::valueFromObject(value);
  if (!typed) return;
  const platform::Value typedValue(typed);
  failureCode = 0;
  if (APMDataTypeValidator::isValidInternalUserAttributeValue(typedValue, platform::Value(name),
                                                              &failureCode)) {
    // The timestamp is taken on the caller's thread, before the block is queued.
    auto attribute = APMUserAttribute::initWithOrigin(origin, name, typedValue, APMClockSeconds());
    queueOperationWithBlock([attribute] {
      if (const auto core = APMMeasurement::sharedInstance()) core->setUserAttribute(attribute);
    });
  } else if (failureCode == kTooLongFailure) {
    std::optional<platform::Value> lengthValue;
    // A too-long value is logged as its string, or as the description of a number.
    if (const auto text = typed->stringValue()) {
      lengthValue = platform::Value(*text);
    } else if (value->isNumber()) {
      lengthValue = platform::Value(value->description());
    }
    APMLogErrorEventWithValue(7, platform::Value(name), kUserPropertyLimit, lengthValue);
  }
}

void APMAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  auto attribute = APMUserAttribute::initWithOrigin(
      "", name, platform::Value(APMValue::initWithDouble(0)), APMClockSeconds());
  queueOperationWithBlock([attribute] {
    if (const auto core = APMMeasurement::sharedInstance()) core->removeUserAttribute(attribute);
  });
}

void APMAnalytics::userPropertiesIncludingInternal(
    bool includeInternal, const platform::QueuePtr& queue,
    std::function<void(const platform::Dictionary&)> callback) {
  // The checks run inside the queued block, so even the empty answers come after earlier queued
  // calls.
  queueOperationWithBlock([includeInternal, queue, callback = std::move(callback)] {
    if (!callback) {
      APMMeasurement::log(2, 25006, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue) {
      APMMeasurement::log(2, 25007,
                          "Cannot query for Analytics user properties. Queue cannot be nil");
      // With no queue given, the empty answer goes to the main queue.
      platform::Queue::main()->async([callback] { callback({}); });
      return;
    }
    const auto core = APMMeasurement::sharedInstance();
    if (!state().analyticsEnabled || !core) {
      APMMeasurement::log(5, 25008,
                          "Cannot query for public user properties when Analytics is disabled");
      queue->async([callback] { callback({}); });
      return;
    }
    core->userPropertiesIncludingInternal(
        includeInternal, [queue, callback](const platform::Dictionary& properties) {
          queue->async([callback, properties] { callback(properties); });
        });
  });
}

void APMAnalytics::maxUserPropertiesForOrigin(const std::string& origin,
                                              const platform::QueuePtr& queue,
                                              std::function<void(std::int32_t)> callback) {
  // These checks run before anything is queued: a failed check logs and never calls the callback.
  if (origin.empty()) {
    APMMeasurement::log(
        2, 25009,
        "Cannot query Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (!queue) {
    APMMeasurement::log(
        2, 25010, "Cannot query Analytics for max user properties. Queue cannot be nil. Origin",
        {origin});
    return;
  }
  if (!callback) {
    APMMeasurement::log(
        2, 25011,
        "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be "
        "nil. Origin",
        {origin});
    return;
  }
  queueOperationWithBlock([origin, queue, callback = std::move(callback)] {
    const auto core = APMMeasurement::sharedInstance();
    // Without a core the callback is never called.
    if (!core) return;
    core->maxUserPropertiesForOrigin(origin, [queue, callback](std::int32_t limit) {
      queue->async([callback, limit] { callback(limit); });
    });
  });
}

// ---- Switches and values

void APMAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void APMAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  dispatchAsyncOnSerialQueue([enabled, persistSetting] {
    State& s = state();
    if (persistSetting) {
      if (const auto persisted = APMPersistedConfig::sharedInstance()) {
        // Stores 1 for enabled and 2 for disabled; this happens before the deactivation check, so
        // a refused enable is still persisted.
        persisted->setMeasurementEnabledState(enabled ? 1 : 2);
      }
    }
    // Deactivated collection cannot be turned on, but it can still be turned off.
    if (s.collectionDeactivated && enabled) return;
    s.analyticsEnabled = enabled;
    if (const auto core = APMMeasurement::sharedInstance()) core->setEnabled(enabled);
  });
}

void APMAnalytics::setSessionTimeoutInterval(double seconds) {
  dispatchAsyncOnSerialQueue([seconds] {
    if (const auto core = APMMeasurement::sharedInstance())
      core->setSessionTimeoutInterval(seconds);
  });
}

void APMAnalytics::sessionIDWithCompletion(SessionIDCompletion completion) {
  if (!completion) {
    APMMeasurement::log(1, 25050, "Analytics sessionID completion cannot be nil");
    return;
  }
  // Every answer, including an error, reaches the completion on the global queue.
  SessionIDCompletion answer = [completion](std::int64_t sessionID, platform::ErrorPtr error) {
    platform::Queue::global()->async(
        [completion, sessionID, error] { completion(sessionID, error); });
  };
  dispatchAsyncOnSerialQueue([answer] {
    const auto core = APMMeasurement::sharedInstance();
    if (!core || !core->didInitializeComponents()) {
      answer(0, apm_errorWithCode(13, "Analytics uninitialized"));
    } else if (!APMMeasurement::remoteConfig()->isSessionIDEnabled()) {
      answer(0, apm_errorWithCode(13, "Session ID API disabled"));
    } else {
      core->sessionIDWithCompletion(answer);
    }
  });
}

std::optional<std::string> APMAnalytics::appInstanceID() {
  // Denied storage hides every identifier, even a stored post-reset one.
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  // A non-empty identifier stored after a reset wins over the identity's.
  if (auto afterReset = appInstanceIDAfterReset(); afterReset && !afterReset->empty()) {
    return afterReset;
  }
  const auto identity = APMIdentity::sharedInstance();
  return identity ? identity->appInstanceID() : std::nullopt;
}

void APMAnalytics::resetAnalyticsData() {
  setLoadTimestamp(APMClockSeconds());
  // The count and the first-open flag are stored before the queued reset, which sets the count
  // back to 0 only on success, so failed resets leave the count raised.
  setResetRetryCount(resetRetryCount() + 1);
  setNeedFirstOpenAfterReset(true);
  std::optional<std::string> appInstanceID = APMIdentity::randomAppInstanceID();
  if (appInstanceID->empty()) {
    APMMeasurement::log(1, 25039, "Cannot generate a new app instance ID");
    return;
  }
  // When storage is denied, the new identifier is neither kept nor passed on: the core gets an
  // absent one.
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    appInstanceID.reset();
  } else {
    setAppInstanceIDAfterReset(appInstanceID);
  }
  queueOperationWithBlock([appInstanceID] {
    const auto core = APMMeasurement::sharedInstance();
    if (!core || !core->resetAnalyticsDataWithAppInstanceID(appInstanceID)) {
      APMMeasurement::log(1, 25037, "Failed to reset Analytics data");
      return;
    }
    setResetRetryCount(0);
    // The stored identifier is cleared only while it is still the one this reset made.
    if (appInstanceID && appInstanceIDAfterReset() == appInstanceID) {
      setAppInstanceIDAfterReset(std::nullopt);
    }
  });
}

void APMAnalytics::setUserData(const platform::Dictionary& userData) {
  queueOperationWithBlockThenWait([userData] {
    if (!state().analyticsEnabled) {
      APMMeasurement::log(4, 25044, "Analytics is disabled. User data not set.");
      return;
    }
    if (const auto core = APMMeasurement::sharedInstance()) core->setUserData(userData);
  });
}

void APMAnalytics::setDefaultEventParameters(
    const std::optional<platform::Dictionary>& parameters) {
  queueOperationWithBlock([parameters] {
    // Parameters set while analytics is disabled are dropped without a log line.
    if (!state().analyticsEnabled) return;
    if (const auto core = APMMeasurement::sharedInstance()) {
      core->setDefaultEventParameters(parameters);
    }
  });
}

std::int64_t APMAnalytics::resetRetryCount() {
  return storedInteger(kResetRetryCountKey).value_or(0);
}

void APMAnalytics::setResetRetryCount(std::int64_t count) {
  // A count below 1 clears the key, which resetRetryCount then reads as 0.
  storeValue(count < 1 ? std::nullopt : std::optional<platform::Value>(count), kResetRetryCountKey);
}

bool APMAnalytics::needFirstOpenAfterReset() {
  const auto value = state().userDefaults->objectForKey(kNeedFirstOpenAfterResetKey);
  // True only for a stored boolean or number whose value is true.
  return value && (value->isBool() || value->isNumber()) && value->boolValue();
}

void APMAnalytics::setNeedFirstOpenAfterReset(bool need) {
  storeValue(platform::Value(need), kNeedFirstOpenAfterResetKey);
}

void APMAnalytics::removeNeedFirstOpenAfterReset() {
  storeValue(std::nullopt, kNeedFirstOpenAfterResetKey);
}

std::optional<std::string> APMAnalytics::appInstanceIDAfterReset() {
  const auto value = state().userDefaults->objectForKey(kAppInstanceIDAfterResetKey);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

void APMAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  storeValue(appInstanceID ? std::optional<platform::Value>(*appInstanceID) : std::nullopt,
             kAppInstanceIDAfterResetKey);
}

std::optional<platform::Value> APMAnalytics::deferredAnalyticsCollection() {
  const auto value = state().userDefaults->objectForKey(kDeferredAnalyticsCollectionKey);
  // Anything but a number reads as absent.
  if (!value || !value->isNumber()) return std::nullopt;
  return value;
}

void APMAnalytics::setDeferredAnalyticsCollection(const std::optional<platform::Value>& value) {
  storeValue(value, kDeferredAnalyticsCollectionKey);
}

// ---- Consent

void APMAnalytics::setConsent(const platform::Dictionary& consent) {
  sharedInstance()->setConsent(consent, kConsentKey);
}

void APMAnalytics::setConsent(const platform::Dictionary& consent, const std::string& key) {
  if (APMConsentSettingsUtil::consentSource() == APMConsentSettingsUtil::kSourceNone) {
    loadPersistedConsentSettings();
  }
  platform::Dictionary settings = APMConsentSettingsUtil::consentSettingsFromDictionary(consent);
  for (const std::string& type : settings.keys()) {
    const platform::Value& value = settings[type];
    const std::string* text = value.asString();
    // Only the exact texts "granted" and "denied" stay; each other setting is logged and removed,
    // and the rest are kept.
    if (!text || (*text != "granted" && *text != "denied")) {
      APMMeasurement::log(
          3, 25042,
          "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting",
          {value});
      settings.erase(type);
    }
  }
  if (settings.empty()) {
    APMMeasurement::log(3, 25041, "Discarding empty consent settings");
    return;
  }
  // The key picks the source: TCF, third party, or an internal call for any other key.
  const std::int64_t source = key == kConsentTCFKey  ? APMConsentSettingsUtil::kSourceTCF
                              : key == kConsent3PKey ? APMConsentSettingsUtil::kSourcePublicCall
                                                     : APMConsentSettingsUtil::kSourceInternalCall;
  if (!APMConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
    APMMeasurement::log(3, 25043, "Ignoring lower priority consent settings");
    return;
  }
  // Read before the update, so that didAdUserDataConsentChange can compare the old and new states.
  const bool wasAdUserDataDenied = APMConsentSettingsUtil::isAdUserDataDenied();
  APMConsentSettingsUtil::updateSettings(settings, source);
  persistConsentSettings(APMConsentSettingsUtil::consentSettings(), source);
  if (key == kConsent3PKey) APMMeasurement::log(8, 25055, APMConsentSettingsUtil::description());

  const auto remoteConfig = APMMeasurement::remoteConfig();
  // The _dcu event is logged only when its feature is on, consent defaults exist, and ad user data
  // consent changed.
  if (remoteConfig->dcuEventFeatureEnabled() && !remoteConfig->consentDefaults().empty() &&
      APMConsentSettingsUtil::didAdUserDataConsentChange(wasAdUserDataDenied)) {
    logInternalEventWithOrigin(kAutoOrigin, "_dcu", {{"_r", platform::Value(std::int64_t{1})}});
  }
  if (remoteConfig->DMAConsentEnabled() && settings.contains("ad_personalization")) {
    if (const auto adPersonalization = APMConsentSettingsUtil::adPersonalization()) {
      // When the setting has a value, it is mirrored into the allow_personalized_ads property as
      // YES or NO.
      setUserPropertyString(platform::Value(*adPersonalization != 0 ? "YES" : "NO"),
                            kAllowPersonalizedAds);
    }
  }
}

void APMAnalytics::loadPersistedConsentSettings() {
  std::int64_t source = persistedConsentSource();
  if (source == APMConsentSettingsUtil::kSourceNone) return;
  const struct {
    const char* key;
    std::int64_t cap;
  } layers[] = {{kConsentTCFKey, 5}, {kConsent3PKey, 20}, {kConsentKey, 40}};
  // The first stored layer in the order TCF, third party, first party is loaded, and the source is
  // capped by it. With a persisted source of 30 and only the third-party layer stored, the result
  // is min(30, 20) = 20; with no layer stored, 30 stays and no settings load.
  for (const auto& layer : layers) {
    if (auto settings = storedDictionary(layer.key)) {
      APMConsentSettingsUtil::setConsentSettings(std::move(settings));
      source = std::min(source, layer.cap);
      break;
    }
  }
  APMConsentSettingsUtil::setConsentSource(source);
}

void APMAnalytics::persistConsentSettings(const std::optional<platform::Dictionary>& settings,
                                          std::int64_t source) {
  // A TCF source uses the TCF key, any other source of 20 or less the third-party key, and
  // anything higher the first-party key: a source of 40 goes to kConsentKey.
  const char* key = source == APMConsentSettingsUtil::kSourceTCF ? kConsentTCFKey
                    : source <= 20                               ? kConsent3PKey
                                                                 : kConsentKey;
  storeValue(settings ? std::optional<platform::Value>(*settings) : std::nullopt, key);
  storeValue(platform::Value(source), kConsentSourceKey);
}

std::int64_t APMAnalytics::persistedConsentSource() {
  return storedInteger(kConsentSourceKey).value_or(APMConsentSettingsUtil::kSourceNone);
}

std::optional<platform::Dictionary> APMAnalytics::consentSettingsTCF() {
  return storedDictionary(kConsentTCFKey);
}

std::optional<platform::Dictionary> APMAnalytics::consentSettings3P() {
  return storedDictionary(kConsent3PKey);
}

std::optional<platform::Dictionary> APMAnalytics::consentSettings1P() {
  return storedDictionary(kConsentKey);
}

std::optional<platform::Dictionary> APMAnalytics::consentSettings1PStart() {
  return storedDictionary(kConsentOnStartKey);
}

std::optional<platform::Value> APMAnalytics::deferredResetOnDeniedConsent() {
  return state().userDefaults->objectForKey(kDeferredConsentResetKey);
}

void APMAnalytics::removeStartUpConsentSettings() { storeValue(std::nullopt, kConsentOnStartKey); }

void APMAnalytics::removeDeferredResetOnDeniedConsent() {
  storeValue(std::nullopt, kDeferredConsentResetKey);
}

void APMAnalytics::clearConsent() {
  // Clears every stored consent key, then the settings held in memory.
  for (const char* key : {kConsentSourceKey, kConsent3PKey, kConsentKey, kConsentOnStartKey,
                          kDeferredConsentResetKey, kConsentTCFKey}) {
    storeValue(std::nullopt, key);
  }
  APMConsentSettingsUtil::clearAllSettings();
}

// ---- Interceptor, listeners, links

void APMAnalytics::setLogEventInterceptor(Interceptor interceptor) {
  runOnSerialQueue(
      [interceptor = std::move(interceptor)] { state().logEventInterceptor = interceptor; });
}

std::optional<APMAnalytics::LogEventListenerToken>
APMAnalytics::addLogEventListener(LogEventListener listener) {
  if (!listener) {
    APMMeasurement::log(2, 25012, "Attempted addition of nil log event listener.");
    return std::nullopt;
  }
  // Tokens start at 1 and are unique for the process. Adding goes through runOnSerialQueue and
  // removal through queueOperationWithBlock, so a removal always follows its addition.
  static std::atomic<LogEventListenerToken> nextToken{1};
  const LogEventListenerToken token = nextToken++;
  runOnSerialQueue([token, listener = std::move(listener)] {
    auto& listeners = state().logEventListeners;
    if (!listeners) listeners.emplace();
    (*listeners)[token] = listener;
  });
  return token;
}

void APMAnalytics::removeLogEventListener(const std::optional<LogEventListenerToken>& token) {
  if (!token) {
    APMMeasurement::log(2, 25013, "Attempted removal of nil log event.");
    return;
  }
  queueOperationWithBlock([token = *token] {
    auto& listeners = state().logEventListeners;
    if (!listeners) {
      APMMeasurement::log(2, 25014, "Attempted removal of nil log event listener.");
    } else if (!listeners->erase(token)) {
      APMMeasurement::log(2, 25015, "Attempted removal of log event listener with invalid token.");
    }
  });
}

void APMAnalytics::notifyEventListeners(const std::shared_ptr<const APMEvent>& event) {
  queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); });
}

void APMAnalytics::notifyEventListenersOnSerialQueue(const std::shared_ptr<const APMEvent>& event) {
  const auto& listeners = state().logEventListeners;
  if (!listeners) return;
  // The map orders tokens ascending, so listeners are called in the order they were added.
  for (const auto& [token, listener] : *listeners) listener(event);
}

void APMAnalytics::setOpenURLListener(OpenURLListener listener) {
  // Goes straight to the serial queue rather than through the operation queue, so before start it
  // is not held back.
  dispatchAsyncOnSerialQueue(
      [listener = std::move(listener)] { state().openURLListener = listener; });
}

void APMAnalytics::handleOpenURL(const std::string& url) {
  // Both link handlers take the timestamp at the call, before queueing.
  const double timestamp = APMClockSeconds();
  dispatchAsyncOnSerialQueue([url, timestamp] {
    if (const auto core = APMMeasurement::sharedInstance()) {
      core->handleNonFirstOpenEventURL(url, timestamp);
    }
    if (const auto& listener = state().openURLListener) listener(url);
  });
}

void APMAnalytics::handleUserActivity(const std::optional<platform::UserActivity>& userActivity) {
  const double timestamp = APMClockSeconds();
  dispatchAsyncOnSerialQueue([userActivity, timestamp] {
    const auto link = APMMeasurement::deepLinkFromUserActivity(userActivity);
    if (!link || link->empty()) return;
    if (const auto core = APMMeasurement::sharedInstance()) {
      core->handleNonFirstOpenEventURL(*link, timestamp);
    }
  });
}

void APMAnalytics::handleEventsForBackgroundURLSession(const std::string& sessionID,
                                                       std::function<void()> completionHandler) {
  ZULNetwork::handleEventsForBackgroundURLSessionID(sessionID, std::move(completionHandler));
}

void APMAnalytics::paymentQueue(const std::shared_ptr<platform::PaymentQueue>& queue,
                                const std::vector<platform::PaymentTransactionPtr>& transactions) {
  queueOperationWithBlock([queue, transactions] {
    // Transactions are ignored while analytics is disabled or when there is no core.
    if (!state().analyticsEnabled) return;
    const auto core = APMMeasurement::sharedInstance();
    if (!core) return;
    core->filterPurchaseTransactions(
        transactions, [queue](std::vector<platform::PaymentTransactionPtr> filtered) {
          APMInAppPurchaseTransactionReporter::sharedInstance()->paymentQueue(queue, filtered);
        });
  });
}

std::shared_ptr<APMUserDefaults> APMAnalytics::userDefaults() { return state().userDefaults; }

bool APMAnalytics::analyticsEnabled() {
  bool enabled = false;
  // Reads the serial-queue flag with a synchronous block on that queue.
  state().serialQueue->sync([&] { enabled = state().analyticsEnabled; });
  return enabled;
}
