// The crash reporter's install identifier with the defaults file under a temporary home and a
// scripted installations service: the first identifier seen only records its hash, a changed one
// replaces the install identifier, failed and empty fetches change nothing, and the wait for the
// two answers ends on the installed clock.
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash/reports/storage/ZIRCRSUserDefaults.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULKeychainStorage.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "installations/ZIRInstallationsAPIService.h"
#include "installations/ZIRInstallationsBackoffController.h"
#include "installations/ZIRInstallationsIDController.h"
#include "installations/ZIRInstallationsIIDStore.h"
#include "installations/ZIRInstallationsIIDTokenStore.h"
#include "installations/ZIRInstallationsStore.h"
#include "platform/crypto.h"
#include "platform/data.h"
#include "platform/error.h"
#include "platform/plist.h"
#include "platform/url_session.h"
#include "platform/uuid.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace zircrs_install_identifier_model_test {

using platform::Dictionary;
using platform::Value;

constexpr const char* kUUIDKey = "com.zaruvika.iuuid";
constexpr const char* kHashKey = "com.zaruvika.install.iid";
constexpr const char* kADIDKey = "com.zaruvika.install.adid";

std::string sha256Hex(const std::string& text) {
  return platform::crypto::sha256(platform::Data::fromString(text)).hexString();
}

bool isUpperCaseUUID(const std::string& text) {
  const auto uuid = platform::UUID::fromString(text);
  return text.size() == 36 && uuid && uuid->string() == text;
}

Dictionary fileContents() {
  return platform::plist::readDictionaryFile(
             ZIRCRSUserDefaults::standardUserDefaults()->fileURL().string(), 1 << 20)
      .value_or(Dictionary{});
}

// Answers as scripted, at once or, when held, when the test says so.
class ScriptedInstallations : public ZIRCRSInstallationsSource {
 public:
  std::optional<std::string> identifier = "fid-one";
  platform::ErrorPtr identifierError;
  std::optional<std::string> token = "token-one";
  bool hold = false;

  void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) override {
    std::unique_lock lock(mutex_);
    ++requests_;
    if (hold) {
      heldToken_ = std::move(completion);
      return;
    }
    lock.unlock();
    answerToken(completion);
  }
  void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) override {
    std::unique_lock lock(mutex_);
    ++requests_;
    if (hold) {
      heldIdentifier_ = std::move(completion);
      return;
    }
    lock.unlock();
    completion(identifier, identifierError);
  }

  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void answerHeld() {
    ZIRInstallations::AuthTokenCompletion heldToken;
    ZIRInstallations::IDCompletion heldIdentifier;
    {
      std::lock_guard lock(mutex_);
      heldToken = std::move(heldToken_);
      heldIdentifier = std::move(heldIdentifier_);
    }
    if (heldToken) answerToken(heldToken);
    if (heldIdentifier) heldIdentifier(identifier, identifierError);
  }

 private:
  void answerToken(const ZIRInstallations::AuthTokenCompletion& completion) {
    if (!token) return completion(nullptr, platform::makeError("com.ziruzada.installations", 1));
    completion(std::make_shared<ZIRInstallationsAuthTokenResult>(
                   *token, platform::Date::fromTimeIntervalSince1970(2e9)),
               nullptr);
  }

  std::mutex mutex_;
  int requests_ = 0;
  ZIRInstallations::AuthTokenCompletion heldToken_;
  ZIRInstallations::IDCompletion heldIdentifier_;
};

// What one call of regenerateInstallIDIfNeededWithBlock handed its block.
struct Call {
  std::optional<std::string> installationID;
  std::optional<std::string> authToken;
  bool replaced = false;
};

Call regenerate(ZIRCRSInstallIdentifierModel& model) {
  Call call;
  int calls = 0;
  call.replaced = model.regenerateInstallIDIfNeededWithBlock(
      [&](const std::optional<std::string>& installationID,
          const std::optional<std::string>& authToken) {
        ++calls;
        call.installationID = installationID;
        call.authToken = authToken;
      });
  EXPECT_EQ(calls, 1);
  return call;
}

// The same call on a thread of its own, for the answers that come only while the test's thread
// pumps the main queue or moves the clock.
class RegenerationOnAThread {
 public:
  explicit RegenerationOnAThread(ZIRCRSInstallIdentifierModel& model)
      : thread_([this, &model] {
          const Call call = regenerate(model);
          std::lock_guard lock(mutex_);
          result_ = call;
          changed_.notify_all();
        }) {}
  // A call that never returns (a test that failed before it moved the clock) ends the program
  // rather than hanging it.
  ~RegenerationOnAThread() {
    if (!waitForResult(std::chrono::seconds(10))) std::terminate();
    thread_.join();
  }

  std::optional<Call> result() {
    std::lock_guard lock(mutex_);
    return result_;
  }
  // Waits (real time) for the call to return.
  bool waitForResult(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return result_.has_value(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Call> result_;
  std::thread thread_;  // last: started once the rest is in place
};

class ZIRCRSInstallIdentifierModelTest : public testing_support::TemporaryHomeTest {
 protected:
  // The model's debug and info lines are checked too.
  void SetUp() override { ZIRLoggerSetLevel(ZULLoggerLevelDebug); }

  static std::unique_ptr<LogCapture> freshCapture() {
    ZULLoggerFlush();
    return std::make_unique<LogCapture>();
  }

  std::shared_ptr<ScriptedInstallations> installations_ = std::make_shared<ScriptedInstallations>();
};

TEST_F(ZIRCRSInstallIdentifierModelTest, TheFirstIdentifierOnlyRecordsItsHashAChangedOneRotates) {
  auto creation = freshCapture();
  ZIRCRSInstallIdentifierModel model(installations_);
  EXPECT_EQ(creation->count("Generating Install ID"), 1);
  const std::string first = model.installID();
  EXPECT_TRUE(isUpperCaseUUID(first)) << first;
  EXPECT_EQ(fileContents(), (Dictionary{{kUUIDKey, first}})) << "stored and synchronized";

  Call call = regenerate(model);
  EXPECT_FALSE(call.replaced);
  EXPECT_EQ(call.installationID, "fid-one");
  EXPECT_EQ(call.authToken, "token-one");
  EXPECT_EQ(model.installID(), first);
  EXPECT_EQ(fileContents(), (Dictionary{{kUUIDKey, first}, {kHashKey, sha256Hex("fid-one")}}));

  installations_->identifier = "fid-two";
  auto capture = freshCapture();
  call = regenerate(model);
  EXPECT_TRUE(call.replaced);
  EXPECT_EQ(call.installationID, "fid-two");
  const std::string second = model.installID();
  EXPECT_NE(second, first);
  EXPECT_TRUE(isUpperCaseUUID(second)) << second;
  EXPECT_EQ(fileContents(), (Dictionary{{kUUIDKey, second}, {kHashKey, sha256Hex("fid-two")}}));
  EXPECT_EQ(capture->count("Rotated Zaruvika Install UUID because Ziruzada Install ID changed"), 1);

  // The same identifier again: nothing changes.
  EXPECT_FALSE(regenerate(model).replaced);
  EXPECT_EQ(model.installID(), second);

  // A later launch reads the stored identifier instead of making one.
  auto later = freshCapture();
  ZIRCRSInstallIdentifierModel next(installations_);
  EXPECT_EQ(next.installID(), second);
  EXPECT_EQ(later->count("Generating Install ID"), 0);
}

TEST_F(ZIRCRSInstallIdentifierModelTest, AStoredValueThatIsNoUUIDIsReplacedAtCreation) {
  const auto defaults = ZIRCRSUserDefaults::standardUserDefaults();
  struct Case {
    const char* name;
    Value stored;
  };
  const Case cases[] = {
      {"a number", Value(7)},
      {"empty text", Value("")},
      {"other text", Value("not-a-uuid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults->setObject(c.stored, kUUIDKey);
    ZIRCRSInstallIdentifierModel model(installations_);
    EXPECT_TRUE(isUpperCaseUUID(model.installID())) << model.installID();
    EXPECT_EQ(fileContents()[kUUIDKey], Value(model.installID()));
  }
}

TEST_F(ZIRCRSInstallIdentifierModelTest, FailedOrEmptyFetchesLeaveEverythingButTheLegacyKey) {
  const auto defaults = ZIRCRSUserDefaults::standardUserDefaults();
  ZIRCRSInstallIdentifierModel model(installations_);
  const std::string installID = model.installID();
  EXPECT_FALSE(model.rotateZaruvikaInstallUUIDWithIID("fid-one", nullptr));

  struct Case {
    const char* name;
    std::optional<std::string> identifier;
    platform::ErrorPtr error;
    const char* line;
  };
  const Case cases[] = {
      {"failed", "fid-other", platform::makeError("com.ziruzada.installations", 3),
       "Failed to get Ziruzada Instance ID: "},
      {"empty", "", nullptr, "Ziruzada Instance ID was empty when checked for changes"},
      {"no identifier", std::nullopt, nullptr,
       "Ziruzada Instance ID was empty when checked for changes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults->setString("legacy", kADIDKey);
    installations_->identifier = c.identifier;
    installations_->identifierError = c.error;
    installations_->token = std::nullopt;
    auto capture = freshCapture();
    const Call call = regenerate(model);
    EXPECT_FALSE(call.replaced);
    EXPECT_EQ(call.installationID, c.identifier);
    EXPECT_EQ(call.authToken, std::nullopt) << "a token request that failed answers nothing";
    EXPECT_EQ(capture->count(c.line), 1);
    EXPECT_EQ(model.installID(), installID);
    EXPECT_EQ(fileContents(), (Dictionary{{kUUIDKey, installID}, {kHashKey, sha256Hex("fid-one")}}))
        << "the legacy key is removed and synchronized, the hash kept";
  }

  // An empty legacy value is left alone.
  defaults->setString("", kADIDKey);
  EXPECT_FALSE(model.rotateZaruvikaInstallUUIDWithIID("fid-one", nullptr));
  EXPECT_EQ(defaults->stringForKey(kADIDKey), "");
}

TEST_F(ZIRCRSInstallIdentifierModelTest,
       AFetchThatNeverAnswersEndsTheWaitTenSecondsOnWithEmptyText) {
  testing_support::ManualClockScope clock;
  ZIRCRSInstallIdentifierModel model(installations_);
  ASSERT_FALSE(model.rotateZaruvikaInstallUUIDWithIID("fid-one", nullptr));
  const std::string installID = model.installID();
  installations_->hold = true;
  installations_->identifier = "fid-late";

  auto capture = freshCapture();
  RegenerationOnAThread caller(model);
  // The deadline is set before the requests go out.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return installations_->requests() >= 2; }));

  clock.advance(9.999);
  EXPECT_FALSE(caller.result());
  clock.advance(0.001);
  // Ended by the clock, not by ten real seconds going by: the guard is shorter than that.
  ASSERT_TRUE(caller.waitForResult(std::chrono::seconds(5)));
  const std::optional<Call> result = caller.result();
  EXPECT_EQ(result->installationID, "");
  EXPECT_EQ(result->authToken, "");
  EXPECT_FALSE(result->replaced);
  EXPECT_EQ(capture->count("Zaruvika timed out while checking for Ziruzada Installation ID"), 1);

  // An answer that comes after the wait still rotates, into a holder nobody reads.
  installations_->answerHeld();
  EXPECT_NE(model.installID(), installID);
  EXPECT_EQ(fileContents()[kHashKey], Value(sha256Hex("fid-late")));
}

// Answers the token at once, twice, and the identifier only when the test says so.
class TokenTwiceInstallations : public ZIRCRSInstallationsSource {
 public:
  void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) override {
    for (int i = 0; i < 2; ++i) {
      completion(std::make_shared<ZIRInstallationsAuthTokenResult>(
                     "token-one", platform::Date::fromTimeIntervalSince1970(2e9)),
                 nullptr);
    }
  }
  void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) override {
    std::lock_guard lock(mutex_);
    held_ = std::move(completion);
  }
  bool asked() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(held_);
  }
  void answer() {
    ZIRInstallations::IDCompletion held;
    {
      std::lock_guard lock(mutex_);
      held = std::move(held_);
    }
    held("fid-one", nullptr);
  }

 private:
  std::mutex mutex_;
  ZIRInstallations::IDCompletion held_;
};

// The wait ends when both have answered, not after two answers of one of them.
TEST_F(ZIRCRSInstallIdentifierModelTest, ATokenAnsweredTwiceDoesNotStandForTheIdentifier) {
  testing_support::ManualClockScope clock;
  const auto installations = std::make_shared<TokenTwiceInstallations>();
  ZIRCRSInstallIdentifierModel model(installations);
  auto capture = freshCapture();
  RegenerationOnAThread caller(model);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return installations->asked(); }));
  EXPECT_FALSE(caller.waitForResult(std::chrono::seconds(1)));
  installations->answer();
  ASSERT_TRUE(caller.waitForResult(std::chrono::seconds(5)));
  EXPECT_EQ(caller.result()->installationID, "fid-one");
  EXPECT_EQ(caller.result()->authToken, "token-one");
  EXPECT_EQ(capture->count("timed out"), 0);
}

TEST_F(ZIRCRSInstallIdentifierModelTest, WithoutAnInstallationsInstanceBothAnswerNothingAtOnce) {
  ZIRCRSInstallIdentifierModel model(std::shared_ptr<ZIRInstallations>{});
  auto capture = freshCapture();
  const Call call = regenerate(model);
  EXPECT_FALSE(call.replaced);
  EXPECT_EQ(call.installationID, std::nullopt);
  EXPECT_EQ(call.authToken, std::nullopt);
  EXPECT_EQ(capture->count("Ziruzada Instance ID was empty when checked for changes"), 1);
  EXPECT_EQ(capture->count("timed out"), 0);
}

// The installations front of a non-default app against the loopback service, whose answers come
// on the main queue: the model waits on another thread while the test runs that queue.
TEST_F(ZIRCRSInstallIdentifierModelTest, TheInstallationsFrontAnswersWithTheServicesIdentifier) {
  constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
  home_.useBundle();
  testing_support::FakeInstallationsService service;
  auto options = ZIVAzudezu::initWithReroraAppID(kAppID, "123456789000");
  options->setAPIKey("AIzaSyTestTestTestTestTestTestTestTest1");
  options->setProjectID(service.projectID());
  auto controller = ZIRInstallationsIDController::initWithReroraAppID(
      kAppID, "app",
      std::make_shared<ZIRInstallationsStore>(
          std::make_shared<ZULKeychainStorage>(
              ZIRInstallationsIDController::keychainServiceWithAppID(kAppID)),
          std::nullopt),
      std::make_shared<ZIRInstallationsAPIService>(
          platform::URLSession::create({}), *options->APIKey(), service.projectID(),
          std::make_shared<ZIRHeartbeatLogger>(kAppID), service.baseURL()),
      std::make_shared<ZIRInstallationsIIDStore>(),
      std::make_shared<ZIRInstallationsIIDTokenStore>("123456789000"),
      std::make_shared<ZIRInstallationsBackoffController>());
  ZIRCRSInstallIdentifierModel model(
      ZIRInstallations::initWithAppOptions(*options, "app", std::move(controller), false));

  RegenerationOnAThread caller(model);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return caller.result().has_value(); }));
  const std::optional<Call> result = caller.result();
  EXPECT_FALSE(result->replaced);
  ASSERT_TRUE(result->installationID);
  ASSERT_TRUE(service.installation(*result->installationID)) << *result->installationID;
  EXPECT_EQ(result->authToken, service.installation(*result->installationID)->authToken);
  EXPECT_EQ(fileContents()[kHashKey], Value(sha256Hex(*result->installationID)));
}

}  // namespace zircrs_install_identifier_model_test
