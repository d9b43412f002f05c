/*
 * Keeps the current screen and reports screen views as "_vs" events. APMScreen holds a name, a
 * class and an instance number, and builds the parameter sets for a new and a previous screen. The
 * reporter's serial queue guards the current screen and the instance counter.
 * trackScreenWithParameters validates the name and class and swaps in a new screen on the queue.
 * It then notifies the session and ad exposure reporters and logs the event asynchronously, while
 * activity notifications set the activity flags and pass activation and resignation on to those
 * same reporters.
 */
#include "analytics/engine/reporters/APMScreenViewReporter.h"

#include <utility>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/model/APMParameterSanitizer.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/reporters/APMAdExposureReporter.h"
#include "analytics/engine/reporters/APMNotificationNames.h"
#include "analytics/engine/reporters/APMSessionReporter.h"
#include "analytics/messages/APMServices.h"

namespace {

constexpr const char* kScreenNameParameter = "screen_name";
constexpr const char* kScreenClassParameter = "screen_class";

platform::Value stringValue(const std::string& text) {
  return platform::Value(APMValue::initWithString(platform::Value(text)));
}

platform::Value contextOf(const std::optional<platform::Value>& value) {
  return value.value_or(platform::Value());
}

// A missing text is invalid; failureCode, when given, receives the validator's reason.
bool isValidScreenValue(const std::optional<std::string>& text,
                        std::int64_t* failureCode = nullptr) {
  return text &&
         APMDataTypeValidator::isValidScreenParameterValue(platform::Value(*text), failureCode);
}

// The session reporter of the core, once the core has made its components.
std::shared_ptr<APMSessionReporter> initializedSessionReporter() {
  // Gives null before the core exists or has made its components, so callers then skip the session
  // reporter.
  if (!APMMeasurement::hasSharedInstance()) return nullptr;
  const auto core = APMMeasurement::sharedInstance();
  if (!core || !core->didInitializeComponents()) return nullptr;
  return core->sessionReporter();
}

}  // namespace

APMScreen::APMScreen(std::optional<std::string> name, std::optional<std::string> className,
                     std::int64_t instanceID)
    : name_(std::move(name)), className_(std::move(className)), instanceID_(instanceID) {}

std::shared_ptr<APMScreen> APMScreen::copy() const {
  return std::make_shared<APMScreen>(name_, className_, instanceID_);
}

platform::Dictionary APMScreen::parameters() const {
  // The instance number is always present; class and name follow only when a valid, non-empty
  // class exists, so a valid name without a class is left out.
  platform::Dictionary parameters{{"_si", APMInt64Value(instanceID_)}};
  std::int64_t failureCode = 0;
  if (!className_ || className_->empty()) {
    APMLog(3, 31014, "Screen class name is empty");
  } else if (!isValidScreenValue(className_, &failureCode)) {
    APMLog(3, 31015, "Screen class name is invalid. Error code", {platform::Value(failureCode)});
  } else {
    parameters.set("_sc", stringValue(*className_));
    if (isValidScreenValue(name_)) parameters.set("_sn", stringValue(*name_));
  }
  return parameters;
}

platform::Dictionary APMScreen::previousScreenParameters() const {
  // Unlike parameters, the previous name is added even without a valid class, and no failure is
  // logged.
  platform::Dictionary parameters{{"_pi", APMInt64Value(instanceID_)}};
  if (className_ && !className_->empty() && isValidScreenValue(className_)) {
    parameters.set("_pc", stringValue(*className_));
  }
  if (isValidScreenValue(name_)) parameters.set("_pn", stringValue(*name_));
  return parameters;
}

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  static const auto* const shared = [] {
    auto reporter = std::make_shared<APMScreenViewReporter>(Passkey{});
    reporter->observeNotifications();
    return new std::shared_ptr<APMScreenViewReporter>(std::move(reporter));
  }();
  return *shared;
}

// The counter starts at a random 64-bit value rather than a fixed one.
APMScreenViewReporter::APMScreenViewReporter(Passkey)
    : queue_(platform::Queue::serial(kQueueLabel)),
      currentScreenInstanceID_(APMNumericUtil::randomInt64()) {}

APMScreenViewReporter::~APMScreenViewReporter() {
  for (const auto& token : observers_)
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

void APMScreenViewReporter::observeNotifications() {
  using Handler = void (APMScreenViewReporter::*)(const platform::Notification&);
  // Each notification maps to a member handler; the observers hold only a weak reference, so they
  // do not keep the reporter alive.
  const std::pair<std::string, Handler> observed[] = {
      {APMWindowDidResignKeyNotificationName(), &APMScreenViewReporter::handleWindowDidResign},
      {APMDidBecomeActiveNotificationName(),
       &APMScreenViewReporter::handleApplicationDidBecomeActive},
      {APMWillResignActiveNotificationName(),
       &APMScreenViewReporter::handleApplicationWillResignActive},
  };
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const auto& [name, handler] : observed) {
    observers_.push_back(center.addObserver(
        name, nullptr, nullptr,
        // Copied under a name of its own: clang 14, which builds the fuzz targets, cannot
        // capture a structured binding.
        [weak = weak_from_this(), member = handler](const platform::Notification& notification) {
          if (const auto self = weak.lock()) ((*self).*member)(notification);
        }));
  }
}

bool APMScreenViewReporter::isAppActive() const { return isAppActive_; }

bool APMScreenViewReporter::countsAsActive() const {
  // Before the first activation notification the app counts as active, so screen views logged
  // during launch are not dropped.
  return isAppActive_ || !appHasBeenInitialized_;
}

void APMScreenViewReporter::trackScreenWithParameters(const platform::Dictionary& parameters,
                                                      double timestamp) {
  if (!countsAsActive()) {
    APMLog(3, 31026, "Cannot log screen view event when the app is not active");
    return;
  }
  std::optional<platform::Value> name;
  if (const platform::Value* found = parameters.find(kScreenNameParameter)) name = *found;
  std::optional<platform::Value> className;
  if (const platform::Value* found = parameters.find(kScreenClassParameter)) className = *found;
  // Name and class are each checked only when present; either may be absent.
  if (name && !APMDataTypeValidator::isValidScreenParameterValue(name)) {
    APMLog(3, 31027, "Received invalid name for screen", {*name});
    return;
  }
  if (className && !APMDataTypeValidator::isValidScreenParameterValue(className)) {
    APMLog(3, 31028, "Received invalid class for screen", {*className});
    return;
  }

  const auto textOf = [](const std::optional<platform::Value>& value) {
    // An absent parameter becomes an absent text, not an empty one.
    return value ? std::optional<std::string>(*value->asString()) : std::nullopt;
  };
  APMLog(7, 31029, "Logging screen view with screen name and screen class",
         {contextOf(name), contextOf(className)});

  // Taking the previous screen, numbering the new one and making it current in one step keeps
  // two screen views from different threads from both claiming the same predecessor.
  std::shared_ptr<const APMScreen> previous;
  std::shared_ptr<const APMScreen> screen;
  queue_->sync([&] {
    auto made =
        std::make_shared<APMScreen>(textOf(name), textOf(className), incrementScreenInstanceID());
    made->setIsManuallyTracked(true);
    // The caller's timestamp is kept for manually tracked screens, which log with it below instead
    // of with the logging time.
    made->setEventTimestamp(timestamp);
    previous = std::exchange(currentScreen_, made);
    screen = std::move(made);
  });

  // The notification and the event run later on the queue, in call order; the captured shared
  // pointers keep both screens alive meanwhile.
  queue_->async([weak = weak_from_this(), previous, screen, parameters] {
    const auto self = weak.lock();
    if (!self) return;
    self->postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
    // Parameters are sanitized as a screen-view event, then name and class are removed because the
    // screen's own "_sn" and "_sc" carry them; a failed sanitization passes none, and the event
    // keeps only screen parameters.
    auto sanitized = APMSanitizedEventParameters(parameters, kScreenViewEvent, true, false);
    if (sanitized) {
      sanitized->erase(kScreenNameParameter);
      sanitized->erase(kScreenClassParameter);
    }
    self->logViewScreenEventWithPreviousScreen(previous, screen, sanitized);
  });
}

platform::Dictionary APMScreenViewReporter::screenParameters() const {
  // Empty while the app does not count as active, and also when no screen has been tracked yet.
  if (!countsAsActive()) return {};
  platform::Dictionary parameters;
  queue_->sync([&] {
    if (!currentScreen_) return;
    parameters.set("_si", APMInt64Value(currentScreen_->instanceID()));
    const auto& className = currentScreen_->className();
    // Empty class and name are left out; unlike APMScreen::parameters, the values are not
    // validated again here.
    if (className && !className->empty()) parameters.set("_sc", stringValue(*className));
    const auto& name = currentScreen_->name();
    if (name && !name->empty()) parameters.set("_sn", stringValue(*name));
  });
  return parameters;
}

void APMScreenViewReporter::getScreenName(std::optional<std::string>* screenName,
                                          std::optional<std::string>* screenClass) const {
  std::shared_ptr<const APMScreen> screen;
  queue_->sync([&] { screen = currentScreen_; });
  // Only the pointer is copied on the queue; a null output pointer is skipped.
  if (screenName) *screenName = screen ? screen->name() : std::nullopt;
  if (screenClass) *screenClass = screen ? screen->className() : std::nullopt;
}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>&,
                                          const std::optional<std::string>&) {
  // Both arguments are ignored; in this file the current screen changes only through
  // trackScreenWithParameters.
  APMLog(3, 31000, "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
}

void APMScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(
    const std::shared_ptr<const APMScreen>& previousScreen,
    const std::shared_ptr<const APMScreen>& newScreen) {
  // Unlike countsAsActive, nothing is passed on before the first activation notification.
  if (!isAppActive_) return;
  // The session reporter is told only when there was a previous screen; the ad exposure reporter
  // is always told and returns on a null previous screen itself.
  if (const auto sessionReporter = previousScreen ? initializedSessionReporter() : nullptr) {
    sessionReporter->handleScreenDidChangeFromScreen(previousScreen, newScreen);
  }
  APMAdExposureReporter::sharedInstance()->handleScreenDidChangeFromScreen(previousScreen,
                                                                           newScreen);
}

void APMScreenViewReporter::logViewScreenEventWithPreviousScreen(
    const std::shared_ptr<const APMScreen>& previousScreen,
    const std::shared_ptr<const APMScreen>& newScreen,
    const std::optional<platform::Dictionary>& parameters) {
  if (!newScreen) return;
  if (!countsAsActive()) {
    APMLog(7, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  platform::Dictionary event = parameters.value_or(platform::Dictionary{});
  // Screen parameters overwrite same-named sanitized ones; the previous screen's use distinct keys
  // ("_pi", "_pc", "_pn").
  for (const auto& [name, value] : newScreen->parameters()) event.set(name, value);
  if (previousScreen) {
    for (const auto& [name, value] : previousScreen->previousScreenParameters()) {
      event.set(name, value);
    }
    const auto sessionReporter = initializedSessionReporter();
    if (sessionReporter && APMMeasurementRemoteConfig()->efficientEngagementReportingEnabled()) {
      // Engagement time is cut only on a change from an earlier screen with the remote setting on;
      // zero or less adds no "_et".
      const std::int64_t milliseconds = sessionReporter->cutFreerideEngagementTimeMillis();
      if (milliseconds > 0) event.set("_et", APMInt64Value(milliseconds));
    }
  }
  event.set("_mst", APMInt64Value(1));

  // The check runs on the full event; a rejection drops the view after the current screen was
  // already replaced.
  if (!APMHasScreenParameters(event)) {
    APMLog(1, 31012, "Screen view event not logged. Screen parameters were empty");
    return;
  }
  if (newScreen->isManuallyTracked()) {
    // Manually tracked screens log with origin "app" and the stored timestamp through the static
    // call; others log through the shared instance with origin "auto" and no timestamp.
    APMAnalytics::logInternalEventWithOrigin("app", "_vs", newScreen->eventTimestamp(), event);
  } else {
    APMAnalytics::sharedInstance()->logInternalEventWithOrigin("auto", "_vs", event);
  }
}

void APMScreenViewReporter::handleApplicationDidBecomeActive(const platform::Notification&) {
  isAppActive_ = true;
  // This is the only place the flag turns on; after it, countsAsActive follows isAppActive_ alone.
  appHasBeenInitialized_ = true;
  if (const auto sessionReporter = initializedSessionReporter()) {
    sessionReporter->handleAppDidBecomeActive();
  }
  APMAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
}

// The activity flag is left set: once active, the application counts as active for the rest of
// the process.
void APMScreenViewReporter::handleApplicationWillResignActive(const platform::Notification&) {
  if (const auto sessionReporter = initializedSessionReporter()) {
    sessionReporter->handleAppWillResignActiveWithScreen(nullptr);
  }
  APMAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(nullptr);
}

// Window resignation is observed but changes nothing.
void APMScreenViewReporter::handleWindowDidResign(const platform::Notification&) {}

std::int64_t APMScreenViewReporter::incrementScreenInstanceID() {
  std::int64_t next = 0;
  queue_->sync([&] {
    // Wrapping instead of overflowing: the counter starts anywhere in the 64-bit range.
    currentScreenInstanceID_ =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(currentScreenInstanceID_) + 1);
    next = currentScreenInstanceID_;
  });
  return next;
}

// The first call makes the shared reporter and so registers its observers.
bool APMIsAppActive() { return APMScreenViewReporter::sharedInstance()->isAppActive(); }

bool APMAutomaticScreenReportingEnabled() { return false; }
