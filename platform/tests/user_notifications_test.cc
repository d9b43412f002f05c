/*
 * Tests the shared notification center: authorization decided by a per-center decision and the
 * VILMO_NOTIFICATIONS_DENIED environment variable, a delegate held weakly and reached through
 * runtime selectors, and pending requests kept by identifier up to a cap. The ask and add helpers
 * block on a semaphore until the center's callback fires, recording whether it ran on the main
 * thread. All tests share one center, so most put back the decision, environment, delegate or
 * pending list they changed.
 */
#include "platform/user_notifications.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/run_loop.h"

namespace platform {
namespace {

// The defaults are the failing values for the checks below, so an answer that never arrives does
// not pass as a refusal made off the main thread.
struct Answer {
  bool granted = false;
  bool onMainThread = true;
  bool hadError = true;
};

// Asks and waits (real time) for the answer from the background queue.
Answer ask(UserNotificationCenter& center) {
  // The callback captures these locals by reference and signals once it has filled in the answer.
  Semaphore answered;
  Answer answer;
  center.requestAuthorizationWithOptions(
      kAuthorizationOptionBadge | kAuthorizationOptionSound | kAuthorizationOptionAlert,
      [&](bool granted, ErrorPtr error) {
        answer = {granted, RunLoop::isMainThread(), error != nullptr};
        answered.signal();
      });
  // A false result means no answer came within the wait; the failure is recorded and the default
  // Answer is returned.
  EXPECT_TRUE(answered.wait(10));
  return answer;
}

TEST(UserNotificationCenterTest, AuthorizationIsGrantedUnlessRefusedHereOrByTheEnvironment) {
  auto center = UserNotificationCenter::currentNotificationCenter();
  EXPECT_EQ(center, UserNotificationCenter::currentNotificationCenter());
  // An explicit decision wins over the environment either way ("1" with true grants); with no
  // decision, only "1" refuses, while "0" or no variable grants.
  struct Case {
    const char* environment;  // VILMO_NOTIFICATIONS_DENIED, or none
    std::optional<bool> decision;
    bool granted;
  } cases[] = {
      {nullptr, std::nullopt, true}, {"1", std::nullopt, false}, {"0", std::nullopt, true},
      {nullptr, false, false},       {"1", true, true},          {nullptr, true, true},
  };
  for (const Case& c : cases) {
    // Labels each failure with the environment value and the decision, "-" for unset;
    // std::to_string gives "0" or "1" for the bool.
    SCOPED_TRACE(std::string(c.environment ? c.environment : "-") + " " +
                 (c.decision ? std::to_string(*c.decision) : "-"));
    if (c.environment) {
      setenv("VILMO_NOTIFICATIONS_DENIED", c.environment, 1);
    } else {
      unsetenv("VILMO_NOTIFICATIONS_DENIED");
    }
    // Set for every case, so nullopt hands the choice back to the environment instead of keeping
    // the last decision.
    center->setAuthorizationDecision(c.decision);
    Answer answer = ask(*center);
    EXPECT_EQ(answer.granted, c.granted);
    EXPECT_FALSE(answer.onMainThread);
    EXPECT_FALSE(answer.hadError);
  }
  // Puts back the shared process and center state for the tests that follow.
  unsetenv("VILMO_NOTIFICATIONS_DENIED");
  center->setAuthorizationDecision(std::nullopt);
}

TEST(UserNotificationCenterTest, TheDelegateIsHeldWeaklyAndItsDefaultsShowNothing) {
  auto center = UserNotificationCenter::currentNotificationCenter();
  // A plain delegate overrides nothing, so its default methods are what get checked.
  auto delegate = std::make_shared<UserNotificationCenterDelegate>();
  center->setDelegate(delegate);
  EXPECT_EQ(center->delegate(), delegate);

  UserNotification notification;
  notification.request.content.userInfo = Dictionary{{"rcm.message_id", "1"}};
  std::optional<UserNotificationPresentationOptions> options;
  center->delegate()->willPresentNotification(
      *center, notification, [&](UserNotificationPresentationOptions o) { options = o; });
  // Comparing the optional with 0 also proves the completion ran, since an unset optional is not
  // equal to 0.
  EXPECT_EQ(options, 0u);
  bool handled = false;
  center->delegate()->didReceiveNotificationResponse(*center, {notification, ""},
                                                     [&] { handled = true; });
  EXPECT_TRUE(handled);

  // Dropping the only strong reference empties the center's delegate, which shows the center keeps
  // no ownership.
  delegate.reset();
  EXPECT_EQ(center->delegate(), nullptr);
}

// Handles responses only; its class answers that one selector.
class ResponseHandler : public UserNotificationCenterDelegate {
 public:
  // Records the action identifier, then completes, so the test can see the response arrived and
  // was finished.
  void didReceiveNotificationResponse(UserNotificationCenter&,
                                      const UserNotificationResponse& response,
                                      std::function<void()> completion) override {
    handled.push_back(response.actionIdentifier);
    completion();
  }
  std::vector<std::string> handled;
};

class DelegateWatcher : public KeyValueObserver {
 public:
  void observeValueForKeyPath(std::string_view keyPath, Object&, const KeyValueChange& change,
                              void*) override {
    // A change without an old or new value is stored as nullptr, which is what the initial old
    // value is checked against.
    seen.push_back({std::string(keyPath), change.oldValue.value_or(nullptr),
                    change.newValue.value_or(nullptr)});
  }
  struct Seen {
    std::string keyPath;
    ObjectPtr oldValue;
    ObjectPtr newValue;
  };
  std::vector<Seen> seen;
};

TEST(UserNotificationCenterTest, NotificationsReachTheDelegateBySelectorItAnswers) {
  UserNotificationCenter::load();
  // The registered class gets only the delegate methods this type overrides, so it answers the
  // response selector and not the presentation one.
  Class& cls = ObjectRuntime::registerClass<ResponseHandler>("ResponseHandler");
  addUserNotificationCenterDelegateMethods<ResponseHandler>(cls);
  EXPECT_TRUE(cls.conformsToProtocol(kUserNotificationCenterDelegateProtocolName));
  EXPECT_TRUE(
      cls.instancesRespondToSelector(kUserNotificationCenterDidReceiveResponseSelector.name));
  EXPECT_FALSE(cls.instancesRespondToSelector(kUserNotificationCenterWillPresentSelector.name));

  // The center class is looked up by name through the runtime, and its class method must hand back
  // the same shared center.
  const auto lookUp =
      ObjectRuntime::classNamed("UNUserNotificationCenter")
          ->classMethod<std::shared_ptr<UserNotificationCenter>()>("currentNotificationCenter");
  ASSERT_TRUE(lookUp);
  auto center = lookUp();
  EXPECT_EQ(center, UserNotificationCenter::currentNotificationCenter());
  auto watcher = std::make_shared<DelegateWatcher>();
  center->addObserver(watcher, "delegate",
                      kKeyValueObservingOptionNew | kKeyValueObservingOptionOld, nullptr);
  auto delegate = std::make_shared<ResponseHandler>();
  center->setDelegate(delegate);
  // Setting the delegate produces exactly one change, from no delegate to this one.
  ASSERT_EQ(watcher->seen.size(), 1u);
  EXPECT_EQ(watcher->seen[0].keyPath, "delegate");
  EXPECT_EQ(watcher->seen[0].oldValue, nullptr);
  EXPECT_EQ(watcher->seen[0].newValue, delegate);

  // A method replaced on the delegate's class is what the center runs.
  std::vector<std::string> replaced;
  // The current implementation is kept so the replacement can forward to it and the handler still
  // records the response.
  const IMP original =
      cls.methodImplementation(kUserNotificationCenterDidReceiveResponseSelector.name);
  cls.replaceMethod(
      kUserNotificationCenterDidReceiveResponseSelector.name,
      makeImplementation(
          std::function<void(Object&, UserNotificationCenter&, const UserNotificationResponse&,
                             std::function<void()>)>([&](Object& self, UserNotificationCenter& c,
                                                         const UserNotificationResponse& response,
                                                         std::function<void()> completion) {
            replaced.push_back(response.actionIdentifier);
            // Chains to the original with the same arguments and the same completion, so the
            // completion is run once, not twice.
            ObjectRuntime::call(original, self, kUserNotificationCenterDidReceiveResponseSelector,
                                c, response, std::move(completion));
          })));
  int completions = 0;
  center->receiveResponse({UserNotification{}, "open"}, [&] { ++completions; });
  EXPECT_EQ(replaced, (std::vector<std::string>{"open"}));
  EXPECT_EQ(delegate->handled, (std::vector<std::string>{"open"}));
  EXPECT_EQ(completions, 1);

  // The delegate does not answer the presentation question: nothing is shown.
  std::optional<UserNotificationPresentationOptions> options;
  // With no presentation method on the class, the center itself completes with no options.
  center->presentNotification({}, [&](UserNotificationPresentationOptions o) { options = o; });
  EXPECT_EQ(options, 0u);

  // A method whose code was taken away (set to the forwarding implementation) is not sent:
  // the response is completed as if the delegate had none.
  cls.setMethodImplementation(kUserNotificationCenterDidReceiveResponseSelector.name,
                              ObjectRuntime::forwardingImplementation());
  // With forwarding in place the handler is skipped, yet the completion still counts once.
  center->receiveResponse({UserNotification{}, "later"}, [&] { ++completions; });
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(delegate->handled, (std::vector<std::string>{"open"}));

  center->removeObserver(watcher.get(), "delegate", nullptr);
  center->setDelegate(nullptr);
  // After removing the observer, clearing the delegate adds no entry.
  EXPECT_EQ(watcher->seen.size(), 1u);
  // Without a delegate the response is still completed.
  center->receiveResponse({}, [&] { ++completions; });
  EXPECT_EQ(completions, 3);
}

// Adds the request and waits (real time) for the completion from the background queue.
struct Added {
  ErrorPtr error;
  bool onMainThread = true;
};
Added add(UserNotificationCenter& center, const UserNotificationRequest& request) {
  Semaphore completed;
  Added added;
  center.addNotificationRequest(request, [&](ErrorPtr error) {
    // The error is moved in as the completion delivers it; null means the request was taken.
    added = {std::move(error), RunLoop::isMainThread()};
    completed.signal();
  });
  EXPECT_TRUE(completed.wait(10));
  return added;
}

// Only the title is set; every other content field keeps its default.
UserNotificationContent titled(std::string title) {
  UserNotificationContent content;
  content.title = std::move(title);
  return content;
}

TEST(UserNotificationCenterTest, RequestsArePendingByIdentifierUnlessNotificationsAreRefused) {
  auto center = UserNotificationCenter::currentNotificationCenter();
  // Counts below are taken relative to what was already pending.
  const std::size_t before = center->pendingNotificationRequests().size();
  const UserNotificationCalendarTrigger atNoon{DateComponents{2026, 7, 15, 12, 0, 0}, false};
  struct Step {
    UserNotificationRequest request;
    std::optional<bool> decision;
    bool refused;
  };
  // "c" is refused under a false decision and must not end up pending; the third step's content
  // sets title "again", badge 3, sound "chime" and category "OPEN".
  const std::vector<Step> steps = {
      {{"a", titled("first"), atNoon}, std::nullopt, false},
      {{"b", titled("second"), std::nullopt}, std::nullopt, false},
      // The same identifier replaces the earlier request, content and trigger alike.
      {{"a", {"again", "", {}, 3, "chime", "OPEN"}, std::nullopt}, std::nullopt, false},
      {{"c", titled("refused"), atNoon}, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request.content.title);
    // Set per step, so only the "c" step runs under a refusal.
    center->setAuthorizationDecision(step.decision);
    const Added added = add(*center, step.request);
    EXPECT_FALSE(added.onMainThread);
    if (step.refused) {
      ASSERT_NE(added.error, nullptr);
      EXPECT_EQ(added.error->domain(), kUserNotificationErrorDomain);
      EXPECT_EQ(added.error->code(), kUserNotificationErrorNotificationsNotAllowed);
    } else {
      EXPECT_EQ(added.error, nullptr);
    }
  }
  center->setAuthorizationDecision(std::nullopt);
  // Without a completion the request is still taken.
  center->addNotificationRequest({"d", {}, atNoon}, nullptr);

  // Expected tail is b, a, d: replacing "a" moved it after "b", "c" was refused, and "d" was added
  // without a completion.
  const auto pending = center->pendingNotificationRequests();
  ASSERT_EQ(pending.size(), before + 3);
  EXPECT_EQ(pending[before].identifier, "b");
  EXPECT_EQ(pending[before + 1].identifier, "a");
  EXPECT_EQ(pending[before + 1].content.title, "again");
  EXPECT_EQ(pending[before + 1].content.badge, 3);
  EXPECT_EQ(pending[before + 1].content.sound, "chime");
  EXPECT_EQ(pending[before + 1].content.categoryIdentifier, "OPEN");
  // The replacement had no trigger, so the earlier noon trigger is gone too.
  EXPECT_FALSE(pending[before + 1].trigger);
  EXPECT_EQ(pending[before + 2].identifier, "d");
  ASSERT_TRUE(pending[before + 2].trigger);
  EXPECT_EQ(pending[before + 2].trigger->dateComponents, atNoon.dateComponents);

  center->removeAllPendingNotificationRequests();
  EXPECT_TRUE(center->pendingNotificationRequests().empty());

  // However many arrive, the pending ones stay few: the oldest make room.
  const std::size_t most = UserNotificationCenter::kMaxPendingNotificationRequests;
  // Adds identifiers "0" through most+1, two more than the cap.
  for (std::size_t i = 0; i < most + 2; ++i) {
    center->addNotificationRequest({std::to_string(i), titled(""), atNoon}, nullptr);
  }
  const auto kept = center->pendingNotificationRequests();
  ASSERT_EQ(kept.size(), most);
  // The two oldest, "0" and "1", were dropped to make room, leaving "2" first and the newest last.
  EXPECT_EQ(kept.front().identifier, "2");
  EXPECT_EQ(kept.back().identifier, std::to_string(most + 1));
  center->removeAllPendingNotificationRequests();
}

}  // namespace
}  // namespace platform
