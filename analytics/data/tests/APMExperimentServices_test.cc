// The description an SDK gives the experiment manager, as it goes into the experiment
// request: whose diversion key identifies the user, and which custom properties win. Each
// case runs in a process of its own, as the analytics client's diversion key is kept by the
// process-wide identity.
#include "analytics/data/seams/APMExperimentServices.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "analytics/data/identity/APMIdentity.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/temp_home.h"

namespace APMExperimentServices_test {

using analytics_test::ScopedMonitor;
using Properties = std::map<std::string, std::string>;

// ClientProperty and CustomProperty fields by index.
constexpr std::int32_t kSDKName = 0;
constexpr std::int32_t kDiversionID = 1;
constexpr std::int32_t kSDKVersion = 2;
constexpr std::int32_t kAppID = 3;
constexpr std::int32_t kCustomProperties = 4;

// Collects the custom property entries of a ClientProperty message into a sorted map, so a whole
// set can be compared at once; an absent array gives an empty map.
Properties customProperties(const APMPBClientProperty& message) {
  Properties properties;
  const auto entries =
      nano_get_array(&message, kCustomProperties, &APMPBCustomProperty::messageClass());
  for (const NanoObject& entry : entries.value_or(NanoObjectArray{})) {
    const auto* object = std::get_if<NanoMessagePtr>(&entry);
    // Entries that are not messages, or that hold a null message, are skipped instead of being
    // counted.
    if (object == nullptr || !*object) continue;
    // Field 0 of an entry is its key and field 1 its value. A missing field reads as "?", so it
    // fails the comparison instead of vanishing. A repeated key keeps the later entry's value.
    properties[nano_get_string(object->get(), 0).value_or("?")] =
        nano_get_string(object->get(), 1).value_or("?");
  }
  return properties;
}

// Delegate that hands back the same fixed map whatever property asks, so a case controls exactly
// what the delegate adds.
class Provider : public APMESDKPropertyProviderDelegate {
 public:
  explicit Provider(Properties dynamic) : dynamic_(std::move(dynamic)) {}
  std::optional<Properties> dynamicCustomPropertiesForSDKProperty(const APMESDKProperty&) override {
    return dynamic_;
  }

 private:
  Properties dynamic_;
};

// Each case gets a temporary home and a recording monitor, whose captured log lines the cases look
// up by code.
class APMESDKPropertyTest : public testing_support::TemporaryHomeTest {
 protected:
  ScopedMonitor monitor_;
};

TEST_F(APMESDKPropertyTest, OwnDiversionKeyAndFields) {
  const auto property = APMESDKProperty::initWithName("sdk");
  property->setDiversionKey("abcde");
  property->setVersion(12);
  property->setAppID("1:app");
  const auto message = property->proto();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(nano_get_string(message.get(), kSDKName), "sdk");
  // The diversion ID sent is the key joined to the SDK name by a hyphen: "abcde" with "sdk" gives
  // "abcde-sdk".
  EXPECT_EQ(nano_get_string(message.get(), kDiversionID), "abcde-sdk");
  EXPECT_EQ(nano_get_int64(message.get(), kSDKVersion), 12);
  EXPECT_EQ(nano_get_string(message.get(), kAppID), "1:app");
  // With no custom properties set and no delegate, the array decodes to an empty map.
  EXPECT_EQ(customProperties(*message), Properties{});
}

TEST_F(APMESDKPropertyTest, WithoutOwnKeyTheAnalyticsClientKeyIsSent) {
  const std::string clientKey = APMIdentity::sharedInstance()->diversionKey();
  // The shared identity's key must be five characters, the length the diversion key is held to.
  ASSERT_EQ(clientKey.size(), 5u);
  // An absent key and an empty key are both treated as the SDK having no key of its own.
  for (const std::optional<std::string>& own :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto property = APMESDKProperty::initWithName("sdk");
    property->setDiversionKey(own);
    const auto message = property->proto();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(nano_get_string(message.get(), kDiversionID), clientKey + "-sdk");
  }
  // Falling back to the client's key must not log code 860001.
  EXPECT_FALSE(monitor_->logged(860001));
}

TEST_F(APMESDKPropertyTest, TheDelegatesCustomPropertiesWinOnEqualKeys) {
  const auto property = APMESDKProperty::initWithName("sdk");
  property->setDiversionKey("abcde");
  property->setCustomProperties({{"a", "1"}, {"b", "2"}});
  const auto provider = std::make_shared<Provider>(Properties{{"b", "3"}, {"c", "4"}});
  property->setDelegate(provider);
  // Key "b" is in both maps, and the delegate's "3" replaces the property's "2". Keys "a" and "c"
  // each come from one side only.
  EXPECT_EQ(customProperties(*property->proto()), (Properties{{"a", "1"}, {"b", "3"}, {"c", "4"}}));

  // A delegate without the method adds nothing.
  const auto silent = std::make_shared<APMESDKPropertyProviderDelegate>();
  property->setDelegate(silent);
  // Replacing the delegate drops what the earlier one added, so "b" is back to "2" and "c" is
  // gone.
  EXPECT_EQ(customProperties(*property->proto()), (Properties{{"a", "1"}, {"b", "2"}}));
}

TEST_F(APMESDKPropertyTest, NoNameIsRefused) {
  // With no name the factory returns null instead of a property.
  EXPECT_EQ(APMESDKProperty::initWithName(std::nullopt), nullptr);
  ASSERT_TRUE(monitor_->logged(860000));
  // The refusal is logged under code 860000 at level 1.
  EXPECT_EQ(monitor_->lineWithCode(860000)->level, 1);
}

}  // namespace APMExperimentServices_test
