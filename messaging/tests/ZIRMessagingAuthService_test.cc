/*
 * Tests ZIRMessagingAuthService against a fake messaging service, which it reaches through an
 * environment variable, using a manual clock and a temporary home. CheckinGate lets a test hold
 * check-in requests at the fake service, so that several fetches overlap one request in flight,
 * and Answers records what each fetch handler received. The fixture counts check-in-fetched
 * notifications. Its TearDown opens the gate and waits for the keychain to settle, so no held
 * request or pending keychain work carries into the next test. The tests cover concurrent callers
 * sharing one check-in, failed saves, retry backoff, stopping and reset.
 */
#include "messaging/token/ZIRMessagingAuthService.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/ZULUserDefaults.h"
#include "messaging/checkin/ZIRMessagingCheckinStore.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/keychain/ZIRMessagingKeychain.h"
#include "messaging/tests/keychain_settling.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "tests/support/fake_messaging_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

using platform::ErrorPtr;
using testing_support::FakeMessagingService;

namespace messaging_auth_service_test {

// Start of the manual clock in seconds since 1970; check-in replies default to it, so saved
// credentials begin zero seconds old.
constexpr double kStart = 1'700'000'000;

// A check-in answer with the given credentials, made at the given time.
std::string checkinReply(const std::string& deviceID, const std::string& secret,
                         platform::Date at = platform::Date::fromTimeIntervalSince1970(kStart)) {
  // The reply carries milliseconds: kStart 1'700'000'000 s becomes 1'700'000'000'000 ms, and any
  // fraction of a second is dropped by the cast before multiplying.
  const auto millis = static_cast<std::int64_t>(at.timeIntervalSince1970()) * 1000;
  // deviceID and secret are spliced in without quotes, so they go out as JSON numbers.
  return R"({"android_id":)" + deviceID + R"(,"security_token":)" + secret + R"(,"time_msec":)" +
         std::to_string(millis) + R"(,"digest":"d","version_info":"v","setting":[]})";
}

// Holds every check-in request at the service until the test opens it.
class CheckinGate {
 public:
  // Registers a POST handler for the check-in path that blocks on the shared future until open()
  // is called, then answers 200 with the JSON reply; every hold waits on the same future, so once
  // the gate is open later holds answer at once.
  void hold(FakeMessagingService& service, std::string reply) {
    service.service().respond(
        "POST", FakeMessagingService::kCheckinPath,
        [opened = opened_, reply = std::move(reply)](const FakeMessagingService::Request&) {
          opened.wait();
          return FakeService::Response{200, {{"Content-Type", "application/json"}}, reply};
        });
  }
  // A promise's value may be set only once, so the flag lets tests, TearDown and the destructor
  // all call open() without harm.
  void open() {
    if (!isOpen_) promise_.set_value();
    isOpen_ = true;
  }
  // Releases any request still waiting, so a held handler is not left blocked when the gate goes.
  ~CheckinGate() { open(); }

 private:
  using FakeService = testing_support::FakeService;
  std::promise<void> promise_;
  // Shared so every copy of the held handler can wait on it; it is built after promise_ because
  // members are initialised in declaration order.
  std::shared_future<void> opened_ = promise_.get_future().share();
  bool isOpen_ = false;
};

// What the handlers of fetchCheckinInfoWithHandler heard.
struct Answers {
  // Atomic so the pumping loop can poll it while handlers run; checkins and errors are read only
  // after it reaches the expected count.
  std::atomic<int> calls{0};
  std::vector<std::shared_ptr<ZIRMessagingCheckinPreferences>> checkins;
  std::vector<ErrorPtr> errors;

  // The handler appends to both vectors at the same index and bumps calls last, so once calls
  // reaches n the first n entries are filled; it captures this, so the Answers must outlive every
  // pending answer.
  ZIRMessagingAuthService::CheckinHandler handler() {
    return [this](std::shared_ptr<ZIRMessagingCheckinPreferences> checkin, ErrorPtr error) {
      checkins.push_back(std::move(checkin));
      errors.push_back(std::move(error));
      ++calls;
    };
  }
};

class ZIRMessagingAuthServiceTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle();
    // Credentials were checked with the current locale: only their age decides.
    ZULUserDefaults::standardUserDefaults()->setObject(
        platform::Value(ZIRMessagingPreferredLocale()), kZIRMessagingUserDefaultsLocaleKey);
    // Counts every check-in-fetched notification from any sender; tests compare the count to see
    // whether a fetch announced new credentials.
    fetched_ = platform::NotificationCenter::defaultCenter().addObserver(
        kZIRMessagingCheckinFetchedNotification, nullptr, nullptr,
        [this](const platform::Notification&) { ++notifications_; });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(fetched_);
    // Opening here means a test that fails an assertion while requests are held still releases
    // them before the keychain is settled.
    gate_.open();
    settle();
  }

  // ASSERT inside a helper only returns from the helper, but gtest still records the failure.
  static void settle() { ASSERT_TRUE(messaging_testing::settleKeychain()); }

  // Pumps the main queue until at least count handlers ran, then settles the keychain and checks
  // that no extra answer arrived meanwhile.
  static void awaitAnswers(const Answers& answers, int count) {
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return answers.calls >= count; }));
    settle();
    EXPECT_EQ(answers.calls, count);
  }

  // Number of check-in requests the fake service has received so far.
  std::size_t checkins() const {
    return messaging_.requests(FakeMessagingService::Endpoint::Checkin).size();
  }

  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kStart)};
  FakeMessagingService messaging_;
  // Points services made during the test at the fake service; it is built after messaging_ because
  // it needs that object's URL.
  testing_support::ScopedEnvironment checkinURL_{"RERORA_MESSAGING_CHECKIN_SERVICE_URL",
                                                 messaging_.baseURL()};
  // Opened before the service goes, so that no held request outlives the test.
  CheckinGate gate_;
  // Written by the observer block and read by the tests, hence atomic.
  std::atomic<int> notifications_{0};
  platform::ObserverToken fetched_;
};

// A second fetch made while the first check-in's request is held joins it: one request, two
// answers with the same preferences object, and one notification.
TEST_F(ZIRMessagingAuthServiceTest, RequestsDuringACheckinShareIt) {
  gate_.hold(messaging_, checkinReply("9300000000000000001", "17000000000000000001"));
  const auto service = std::make_shared<ZIRMessagingAuthService>();
  Answers answers;
  service->fetchCheckinInfoWithHandler(answers.handler());
  // The request has not been answered yet, so the service reports a check-in in progress straight
  // after the first call.
  ASSERT_TRUE(service->isCheckinInProgress());
  // Waiting until the request reaches the fake service makes the second fetch arrive during the
  // check-in rather than before it starts.
  ASSERT_TRUE(messaging_.waitForRequests(FakeMessagingService::Endpoint::Checkin, 1));
  service->fetchCheckinInfoWithHandler(answers.handler());
  gate_.open();
  awaitAnswers(answers, 2);

  EXPECT_EQ(checkins(), 1u);
  ASSERT_TRUE(answers.checkins[0]);
  EXPECT_EQ(answers.checkins[0]->deviceID(), "9300000000000000001");
  EXPECT_EQ(answers.checkins[0]->secretToken(), "17000000000000000001");
  // Pointer equality: both handlers get the very same shared object.
  EXPECT_EQ(answers.checkins[1], answers.checkins[0]);
  EXPECT_EQ(answers.errors[0], nullptr);
  EXPECT_EQ(answers.errors[1], nullptr);
  // Fresh credentials from the network are not marked as pre-cached, unlike those kept after a
  // failed save below.
  EXPECT_FALSE(answers.checkins[0]->hasPreCachedAuthCredentials());
  EXPECT_FALSE(service->isCheckinInProgress());
  EXPECT_EQ(service->checkinPreferences(), answers.checkins[0]);
  EXPECT_EQ(notifications_, 1);

  // Valid credentials are answered at once, on the caller's thread, and a handler may ask
  // again from inside its answer.
  Answers again;
  service->fetchCheckinInfoWithHandler([&](auto checkin, ErrorPtr error) {
    again.handler()(checkin, error);
    service->fetchCheckinInfoWithHandler(again.handler());
  });
  // Checked with no pumping, because both answers arrived before the outer
  // fetchCheckinInfoWithHandler returned.
  EXPECT_EQ(again.calls, 2);
  EXPECT_EQ(again.checkins[0], answers.checkins[0]);
  EXPECT_EQ(again.checkins[1], answers.checkins[0]);
  EXPECT_EQ(checkins(), 1u);

  // A later service of this process starts from what was saved.
  const auto later = std::make_shared<ZIRMessagingAuthService>();
  // The new service finds the saved check-in file and credentials as soon as it is constructed.
  EXPECT_TRUE(later->hasCheckinPlist());
  EXPECT_TRUE(later->hasValidCheckinInfo());
  ASSERT_TRUE(later->checkinPreferences());
  EXPECT_EQ(later->checkinPreferences()->deviceID(), "9300000000000000001");
}

// Eight threads, released together by one promise, all fetch while the single request is held;
// exactly one request goes out, and each handler is answered once with the same device ID.
TEST_F(ZIRMessagingAuthServiceTest, RequestsFromManyThreadsStartOneCheckinAndAreAnsweredOnce) {
  gate_.hold(messaging_, checkinReply("11", "12"));
  const auto service = std::make_shared<ZIRMessagingAuthService>();
  constexpr int kThreads = 8;
  Answers answers;
  std::promise<void> start;
  // A shared_future lets every thread wait on the same start signal, so the calls overlap as
  // closely as possible.
  const std::shared_future<void> started = start.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      started.wait();
      service->fetchCheckinInfoWithHandler(answers.handler());
    });
  }
  start.set_value();
  // Joining before the gate opens means every fetch was registered while the check-in was still
  // held.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(messaging_.waitForRequests(FakeMessagingService::Endpoint::Checkin, 1));
  gate_.open();
  awaitAnswers(answers, kThreads);

  EXPECT_EQ(checkins(), 1u);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(answers.checkins[i]);
    EXPECT_EQ(answers.checkins[i]->deviceID(), "11");
    EXPECT_EQ(answers.errors[i], nullptr);
  }
}

// Runs twice. After a save failure the service keeps answering with credentials only if the new
// ones equal those it already held; otherwise it answers with an error and empties them in memory,
// and neither case posts a notification.
TEST_F(ZIRMessagingAuthServiceTest, FailedSaveKeepsOnlyCredentialsThatWereThereBefore) {
  // The gate stays open from here, so each held reply below answers at once.
  gate_.open();
  struct Case {
    const char* name;
    bool sameCredentials;
  };
  for (const Case& c : {Case{"the same credentials", true}, Case{"new credentials", false}}) {
    SCOPED_TRACE(c.name);
    // Credentials saved a week ago, so that the next service checks in again.
    gate_.hold(messaging_, checkinReply("5", "6", clock_.clock().now()));
    {
      const auto first = std::make_shared<ZIRMessagingAuthService>();
      Answers answers;
      first->fetchCheckinInfoWithHandler(answers.handler());
      awaitAnswers(answers, 1);
      ASSERT_TRUE(answers.checkins[0]);
    }
    // 604800 seconds is seven days, the age at which saved credentials stop being valid, so the
    // next service has saved preferences but must check in.
    clock_.advance(604800);
    const auto service = std::make_shared<ZIRMessagingAuthService>();
    ASSERT_TRUE(service->checkinPreferences());
    ASSERT_FALSE(service->hasValidCheckinInfo());
    // The second reply carries either the saved pair 5/6 or the different pair 7/8.
    gate_.hold(messaging_, c.sameCredentials ? checkinReply("5", "6", clock_.clock().now())
                                             : checkinReply("7", "8", clock_.clock().now()));
    // The file cannot be written: a file stands where the folder above its folder belongs (a
    // folder in the file's own place, or a file in its folder's, would be set aside).
    const std::filesystem::path file = service->checkinStore()->plist().plistPathInDirectory();
    // For a path like home/x/y/file, above is home/x; replacing it with a regular file leaves
    // nowhere y could be made.
    const std::filesystem::path above = file.parent_path().parent_path();
    std::filesystem::remove_all(above);
    std::ofstream(above) << "in the way";
    // Taken now so the check at the end shows that a failed save posts no notification.
    const int notificationsBefore = notifications_;

    Answers answers;
    service->fetchCheckinInfoWithHandler(answers.handler());
    awaitAnswers(answers, 1);
    if (c.sameCredentials) {
      ASSERT_TRUE(answers.checkins[0]);
      EXPECT_EQ(answers.errors[0], nullptr);
      // Kept credentials that match the old ones are flagged as pre-cached.
      EXPECT_TRUE(answers.checkins[0]->hasPreCachedAuthCredentials());
      EXPECT_EQ(service->checkinPreferences(), answers.checkins[0]);
    } else {
      EXPECT_EQ(answers.checkins[0], nullptr);
      EXPECT_NE(answers.errors[0], nullptr);
      // Emptied in memory, so that the next request checks in again.
      ASSERT_TRUE(service->checkinPreferences());
      EXPECT_FALSE(service->checkinPreferences()->hasCheckinInfo());
      EXPECT_FALSE(service->hasValidCheckinInfo());
    }
    EXPECT_EQ(notifications_, notificationsBefore);
    // Removes the blocking file so the next case, and TearDown, start with a writable home.
    std::filesystem::remove_all(above);
  }
}

// With every check-in answered 503, each failure doubles the wait before the next scheduled
// attempt: 1, 2, 4, 8, 16, then 32 seconds, where it stays.
TEST_F(ZIRMessagingAuthServiceTest, ScheduledRetriesDoubleUpToThirtyTwoSeconds) {
  // Scripts 100 replies of 503, more than the seven attempts below use.
  messaging_.script(FakeMessagingService::Endpoint::Checkin, {503, "unavailable"}, 100);
  const auto service = std::make_shared<ZIRMessagingAuthService>();
  service->scheduleCheckin(false);
  ASSERT_TRUE(service->hasScheduledCheckinTimer());

  std::size_t sent = 0;
  // For each wait, advancing a quarter second short must not fire the timer (0.75 s for the first
  // retry of 1 s); the remaining quarter fires it and sends one more request.
  for (const double wait : {1, 2, 4, 8, 16, 32, 32}) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(service->calculateNextCheckinRetryIntervalInSeconds(), wait);
    clock_.advance(wait - 0.25);
    platform::RunLoop::drain();
    EXPECT_FALSE(service->isCheckinInProgress());
    EXPECT_EQ(checkins(), sent);

    clock_.advance(0.25);
    platform::RunLoop::drain();
    ++sent;
    ASSERT_TRUE(messaging_.waitForRequests(FakeMessagingService::Endpoint::Checkin, sent));
    // The failure schedules the next one from the main queue.
    ASSERT_TRUE(testing_support::pumpMainQueueUntil(
        [&] { return !service->isCheckinInProgress() && service->hasScheduledCheckinTimer(); }));
    // After n failures the retry count is n and sets the next interval: count 0 gives 1 s, count 5
    // gives 32 s and count 6 still gives 32 s.
    EXPECT_EQ(service->checkinRetryCount(), static_cast<std::int32_t>(sent));
  }
}

// Stopping cancels a pending timer and keeps the retry count at zero; a check-in already in flight
// that then fails schedules no retry, and scheduling afterwards is ignored.
TEST_F(ZIRMessagingAuthServiceTest, StopEndsTheTimerAndEveryRetry) {
  messaging_.script(FakeMessagingService::Endpoint::Checkin, {503, "unavailable"}, 100);
  const auto service = std::make_shared<ZIRMessagingAuthService>();

  // A pending timer never fires.
  service->scheduleCheckin(false);
  service->stopCheckinRequest();
  EXPECT_FALSE(service->hasScheduledCheckinTimer());
  // 100 seconds is well past the first 1-second retry, so a surviving timer would have sent a
  // request.
  clock_.advance(100);
  settle();
  EXPECT_EQ(checkins(), 0u);
  EXPECT_EQ(service->checkinRetryCount(), 0);
  EXPECT_FALSE(service->hasScheduledCheckinTimer());

  // A check-in that fails after the stop schedules nothing.
  const auto running = std::make_shared<ZIRMessagingAuthService>();
  // The unparsable reply makes the held check-in fail after stopCheckinRequest has run.
  gate_.hold(messaging_, "not json");
  // true starts the check-in without waiting for a timer, which is why a request can be awaited
  // straight away.
  running->scheduleCheckin(true);
  ASSERT_TRUE(messaging_.waitForRequests(FakeMessagingService::Endpoint::Checkin, 1));
  running->stopCheckinRequest();
  gate_.open();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !running->isCheckinInProgress(); }));
  settle();
  EXPECT_FALSE(running->hasScheduledCheckinTimer());
  clock_.advance(100);
  settle();
  EXPECT_EQ(checkins(), 1u);
  // Once stopped, even a new schedule request sets no timer.
  running->scheduleCheckin(false);
  EXPECT_FALSE(running->hasScheduledCheckinTimer());
}

// With valid credentials, scheduling does nothing: no timer for false and no request for true.
// Reset then answers once with no error and drops both the in-memory preferences and the saved
// file, so a new service starts empty.
TEST_F(ZIRMessagingAuthServiceTest, ValidCredentialsNeedNoScheduledCheckinAndResetForgetsThem) {
  const auto service = std::make_shared<ZIRMessagingAuthService>();
  Answers answers;
  // No gate is held, so the fake service answers with its default credentials.
  service->fetchCheckinInfoWithHandler(answers.handler());
  awaitAnswers(answers, 1);
  ASSERT_TRUE(service->hasValidCheckinInfo());

  service->scheduleCheckin(false);
  EXPECT_FALSE(service->hasScheduledCheckinTimer());
  // The immediate check-in is skipped too: the request count stays at the single earlier one.
  service->scheduleCheckin(true);
  settle();
  EXPECT_EQ(checkins(), 1u);

  int calls = 0;
  ErrorPtr error;
  service->resetCheckinWithHandler([&](ErrorPtr e) {
    error = std::move(e);
    ++calls;
  });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return calls > 0; }));
  settle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(service->checkinPreferences(), nullptr);
  EXPECT_FALSE(service->hasCheckinPlist());
  // A service made afterwards finds nothing saved.
  EXPECT_EQ(std::make_shared<ZIRMessagingAuthService>()->checkinPreferences(), nullptr);
}

}  // namespace messaging_auth_service_test
