// The topic subscription front against the fake messaging service: topic names, requests held
// until a token exists and kept across restarts in user defaults, the order of a mixed
// sequence, requests refused without check-in or with a bad name, damaged archives, and
// teardown while a request is out.
#include "messaging/topics/ZIRMessagingPubSub.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZULSecureCoding.h"
#include "foundation/ZULUserDefaults.h"
#include "foundation/tests/log_capture.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/tests/topic_services_fixture.h"
#include "messaging/topics/ZIRMessagingTopicOperation.h"
#include "platform/run_loop.h"
#include "platform/url_session.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"

namespace pubsub_test {

using namespace messaging_topic_testing;
using Endpoint = FakeMessagingService::Endpoint;
using Batches = std::vector<std::pair<std::int64_t, std::set<std::string>>>;

TEST(PubSubTopicNamesTest, NamesArePrefixedTopicsOfAllowedCharacters) {
  const struct {
    const char* topic;
    bool valid;
  } names[] = {
      {"/topics/news", true},    {"/topics/a-b_c.d~e%20", true},
      {"/topics/ABC123", true},  {"/topics/", false},
      {"/topics/a b", false},    {"news", false},
      {"/topics/news/", false},  {"x/topics/news", false},
      {"/topics/news\n", false}, {"/topics/caf\xc3\xa9", false},
      {"/Topics/news", false},
  };
  for (const auto& n : names) {
    EXPECT_EQ(ZIRMessagingPubSub::isValidTopicWithPrefix(n.topic), n.valid) << n.topic;
  }

  const struct {
    const char* topic;
    bool hasPrefix;
    const char* withPrefix;
    const char* withoutPrefix;
  } prefixes[] = {
      {"/topics/news", true, "/topics/news", "news"},
      {"news", false, "/topics/news", "news"},
      {"/topics/", true, "/topics/", ""},
      {"/topics", false, "/topics//topics", "/topics"},
      {"", false, "/topics/", ""},
  };
  for (const auto& p : prefixes) {
    SCOPED_TRACE(p.topic);
    EXPECT_EQ(ZIRMessagingPubSub::hasTopicsPrefix(p.topic), p.hasPrefix);
    EXPECT_EQ(ZIRMessagingPubSub::addPrefixToTopic(p.topic), p.withPrefix);
    EXPECT_EQ(ZIRMessagingPubSub::removePrefixFromTopic(p.topic), p.withoutPrefix);
  }

  EXPECT_TRUE(ZIRMessagingPubSub::verifyPubSubOptions({}));
  EXPECT_TRUE(ZIRMessagingPubSub::verifyPubSubOptions({{"a", "b"}}));
  EXPECT_FALSE(ZIRMessagingPubSub::verifyPubSubOptions({{"a", "b"}, {"n", 1}}));
}

// What one handler heard, in order.
struct Heard {
  std::vector<std::optional<std::int64_t>> codes;  // none: no error
  std::vector<std::string> reasons;
  bool onMainThread = true;

  ZIRMessagingPubSub::Handler handler() {
    return [this](platform::ErrorPtr error) {
      onMainThread = onMainThread && platform::RunLoop::isMainThread();
      codes.push_back(error ? std::optional(error->code()) : std::nullopt);
      reasons.push_back(error ? error->localizedFailureReason().value_or("") : "");
    };
  }
};

using Codes = std::vector<std::optional<std::int64_t>>;

class PubSubTest : public TopicServicesTest {
 protected:
  // The list a new front would restore from user defaults now.
  Batches archived() {
    auto restored = ZIRMessagingPubSub::initWithTokenManager(manager_);
    return restored->pendingTopicUpdates()->batchesSnapshot();
  }
  bool hasArchive() {
    return ZULUserDefaults::standardUserDefaults()
        ->objectForKey(kZIRMessagingPendingSubscriptionsKey)
        .has_value();
  }
};

TEST_F(PubSubTest, RequestsWaitForATokenAndSurviveARestart) {
  checkInWithToken(std::nullopt);
  auto pubsub = ZIRMessagingPubSub::initWithTokenManager(manager_);
  Heard heard;
  pubsub->subscribeToTopic("/topics/news", heard.handler());
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return hasArchive(); }));
  EXPECT_EQ(archived(), (Batches{{0, {"/topics/news"}}}));
  pubsub->scheduleSync(true);

  // A later start finds the request; once the token is there it goes out.
  pubsub.reset();
  pubsub = ZIRMessagingPubSub::initWithTokenManager(manager_);
  EXPECT_EQ(pubsub->pendingTopicUpdates()->batchesSnapshot(), (Batches{{0, {"/topics/news"}}}));
  EXPECT_TRUE(messaging_.requests(Endpoint::Topic).empty());
  EXPECT_TRUE(heard.codes.empty());

  manager_->saveDefaultTokenInfoInKeychain(kDefaultToken);
  pubsub->scheduleSync(true);
  ASSERT_TRUE(messaging_.waitForRequests(Endpoint::Topic, 1));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return pubsub->pendingTopicUpdates()->numberOfBatches() == 0; }));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return archived().empty(); }));
  EXPECT_EQ(messaging_.subscriptions().size(), 1u);
  // The handler of the first run went with that run.
  EXPECT_TRUE(heard.codes.empty());
}

TEST_F(PubSubTest, AMixedSequenceReachesTheServiceInOrder) {
  checkInWithToken();
  auto pubsub = ZIRMessagingPubSub::initWithTokenManager(manager_);
  Heard subscribeA, subscribeB, unsubscribeA, subscribeC;
  pubsub->subscribeToTopic("/topics/A", subscribeA.handler());
  pubsub->subscribeToTopic("/topics/B", subscribeB.handler());
  pubsub->unsubscribeFromTopic("/topics/A", unsubscribeA.handler());
  pubsub->subscribeToTopic("/topics/C", subscribeC.handler());
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !subscribeC.codes.empty(); }));
  for (const Heard* heard : {&subscribeA, &subscribeB, &unsubscribeA, &subscribeC}) {
    EXPECT_EQ(heard->codes, Codes{std::nullopt});
    EXPECT_TRUE(heard->onMainThread);
  }

  const auto requests = messaging_.requests(Endpoint::Topic);
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> sent;
  for (const auto& request : requests) {
    sent.push_back(FakeMessagingService::formField(request, "X-rcm.topic").value_or("") +
                   (FakeMessagingService::formField(request, "delete") ? " delete" : ""));
  }
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.begin() + 2),
            (std::set<std::string>{"/topics/A", "/topics/B"}));
  EXPECT_EQ(sent[2], "/topics/A delete");
  EXPECT_EQ(sent[3], "/topics/C");
  std::vector<std::string> subscribed;
  for (const auto& subscription : messaging_.subscriptions())
    subscribed.push_back(subscription.topic);
  EXPECT_EQ(subscribed, (std::vector<std::string>{"/topics/B", "/topics/C"}));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return archived().empty(); }));
}

TEST_F(PubSubTest, RefusedRequestsFinishAtOnceAndLeaveTheList) {
  const std::string noCheckin =
      "Device ID and checkin info is not found. Will not proceed with subscription/unsubscription.";
  // A token but no check-in credentials.
  manager_->saveDefaultTokenInfoInKeychain(kDefaultToken);
  auto pubsub = ZIRMessagingPubSub::initWithTokenManager(manager_);

  // Called directly, the handler runs before the call returns.
  const struct {
    const char* name;
    bool unsubscribe;
    const char* topic;
    std::int64_t code;
    std::string reason;
  } direct[] = {
      {"bad subscribe topic", false, "/topics/a b", 8, "Invalid subscription topic :'/topics/a b'"},
      {"bad unsubscribe topic", true, "news", 8, "Invalid topic name : 'news' for unsubscription."},
      {"no check-in", false, "/topics/news", 501, noCheckin},
  };
  for (const auto& d : direct) {
    SCOPED_TRACE(d.name);
    Heard heard;
    if (d.unsubscribe) {
      pubsub->unsubscribeWithToken(kDefaultToken, d.topic, std::nullopt, heard.handler());
    } else {
      pubsub->subscribeWithToken(kDefaultToken, d.topic, platform::Dictionary{{"n", 1}},
                                 heard.handler());
    }
    EXPECT_EQ(heard.codes, Codes{d.code});
    EXPECT_EQ(heard.reasons, std::vector<std::string>{d.reason});
  }

  // Through the list: each topic is done with its error, not kept for a retry.
  Heard badName, noCredentials;
  pubsub->subscribeToTopic("news", badName.handler());
  pubsub->subscribeToTopic("/topics/news", noCredentials.handler());
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return !badName.codes.empty() && !noCredentials.codes.empty(); }));
  EXPECT_EQ(badName.codes, Codes{8});
  EXPECT_EQ(noCredentials.codes, Codes{501});
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return pubsub->pendingTopicUpdates()->numberOfBatches() == 0; }));
  EXPECT_TRUE(messaging_.requests(Endpoint::Topic).empty());
}

// A record of another class, stored where the list belongs.
class OtherRecord : public platform::SecureCodingObject {
 public:
  static constexpr const char* kClassName = "PubSubTestOtherRecord";
  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver&) const override {}
};

TEST_F(PubSubTest, AnUnreadableArchiveGivesAnEmptyList) {
  platform::registerSecureCodingClass(OtherRecord::kClassName,
                                      [](platform::KeyedUnarchiver&) -> platform::SecureCodingPtr {
                                        return std::make_shared<OtherRecord>();
                                      });
  const auto otherClass = ZULSecureCoding::archivedDataWithRootObject(
      platform::ArchivedObject(platform::SecureCodingPtr(std::make_shared<OtherRecord>())));
  ASSERT_TRUE(otherClass);
  const struct {
    const char* name;
    platform::Value stored;
    bool logged;
  } cases[] = {
      {"bytes that are no archive", platform::Value(platform::Data::fromString("\x01garbage")),
       true},
      {"an archive of another class", platform::Value(*otherClass), true},
      {"empty bytes", platform::Value(platform::Data()), true},
      {"text in place of bytes", platform::Value("/topics/news"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ZULUserDefaults::standardUserDefaults()->setObject(c.stored,
                                                       kZIRMessagingPendingSubscriptionsKey);
    auto pubsub = ZIRMessagingPubSub::initWithTokenManager(manager_);
    ASSERT_NE(pubsub->pendingTopicUpdates(), nullptr);
    EXPECT_EQ(pubsub->pendingTopicUpdates()->numberOfBatches(), 0u);
    EXPECT_EQ(log.contains("Failed to unarchive topic list data"), c.logged);
    // The new list is in use and archived on its first change.
    pubsub->subscribeToTopic("/topics/news", nullptr);
    EXPECT_EQ(archived(), (Batches{{0, {"/topics/news"}}}));
    ZULUserDefaults::standardUserDefaults()->removeObjectForKey(
        kZIRMessagingPendingSubscriptionsKey);
  }
}

TEST_F(PubSubTest, TeardownWhileARequestIsOutAnswersOnceAndKeepsTheTopic) {
  checkInWithToken();
  const auto delegateQueue = ZIRMessagingTopicOperation::sharedSession()->delegateQueue();
  auto pubsub = ZIRMessagingPubSub::initWithTokenManager(manager_);
  Heard heard;
  // The reply waits on the session's queue until the front is gone.
  delegateQueue->suspend();
  pubsub->subscribeToTopic("/topics/news", heard.handler());
  ASSERT_TRUE(messaging_.waitForRequests(Endpoint::Topic, 1));
  pubsub.reset();
  delegateQueue->resume();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !heard.codes.empty(); }));
  delegateQueue->sync([] {});
  EXPECT_EQ(heard.codes, Codes{3005});
  EXPECT_EQ(heard.reasons, std::vector<std::string>{"The topic operation is cancelled."});
  // The next start sends it again.
  EXPECT_EQ(archived(), (Batches{{0, {"/topics/news"}}}));
}

}  // namespace pubsub_test
