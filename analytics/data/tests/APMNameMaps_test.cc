// The tables between public and internal names, the name lists and the name predicates.

#include "analytics/data/model/APMNameMaps.h"

#include <gtest/gtest.h>

#include "analytics/messages/tests/recording_monitor.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Dictionary;
using platform::Value;

// Turns a missing result from findString into "<absent>", so a failed lookup prints a readable
// mismatch instead of dereferencing null.
std::string lookUp(const Dictionary& map, std::string_view key) {
  const std::string* text = map.findString(key);
  return text != nullptr ? *text : "<absent>";
}

TEST(APMNameMaps, TablesHaveTheirFullSize) {
  EXPECT_EQ(APMEventNameMap().size(), 32u);
  // One fewer than the forward map. A reverse map holds one public name per internal name, and
  // both "da_campaign" and "ziruzada_campaign" lead to "_cmp"; the reverse map keeps
  // "da_campaign".
  EXPECT_EQ(APMEventNameReverseMap().size(), 31u);
  EXPECT_EQ(APMReservedEventNamesAllowedForPublicLogging().size(), 1u);
  EXPECT_EQ(APMParameterNameMap().size(), 54u);
  EXPECT_EQ(internalUserPropertyNamesByPublicName().size(), 10u);
  // Only the forward tables are checked this way: each value is a string starting with an
  // underscore, and no key does.
  for (const Dictionary* map :
       {&APMEventNameMap(), &APMParameterNameMap(), &internalUserPropertyNamesByPublicName()}) {
    for (const auto& [publicName, internalName] : *map) {
      ASSERT_NE(internalName.asString(), nullptr) << publicName;
      EXPECT_TRUE(internalName.asString()->starts_with("_")) << publicName;
      EXPECT_FALSE(publicName.starts_with("_")) << publicName;
    }
  }
}

TEST(APMNameMaps, EventNamesMapBothWays) {
  EXPECT_EQ(lookUp(APMEventNameMap(), "screen_view"), "_vs");
  EXPECT_EQ(lookUp(APMEventNameReverseMap(), "_vs"), "screen_view");
  EXPECT_EQ(lookUp(APMEventNameMap(), "da_campaign"), "_cmp");
  EXPECT_EQ(lookUp(APMEventNameMap(), "ziruzada_campaign"), "_cmp");
  EXPECT_EQ(lookUp(APMEventNameReverseMap(), "_cmp"), "da_campaign");
  EXPECT_EQ(lookUp(APMEventNameMap(), "app_store_subscription_cancel"), "_asse");
  EXPECT_EQ(lookUp(APMReservedEventNamesAllowedForPublicLogging(), "ad_impression"), "_ai");
  // Every reverse entry leads back to its internal name.
  for (const auto& [internalName, publicName] : APMEventNameReverseMap()) {
    // Dereferences asString unchecked, which relies on every reverse value being a string.
    EXPECT_EQ(lookUp(APMEventNameMap(), *publicName.asString()), internalName);
  }
  // Names absent from a map give nothing; callers then use them unchanged.
  EXPECT_EQ(APMEventNameMap().find("my_event"), nullptr);
  EXPECT_EQ(APMEventNameReverseMap().find("_xyz"), nullptr);
  EXPECT_EQ(APMParameterNameMap().find("items"), nullptr);
}

TEST(APMNameMaps, ParameterAndUserPropertyNamesShareInternalNames) {
  EXPECT_EQ(lookUp(APMParameterNameMap(), "engagement_time_msec"), "_et");
  EXPECT_EQ(lookUp(APMParameterNameMap(), "da_screen"), "_sn");
  // The parameter table also has two public names for one internal name, "_sn".
  EXPECT_EQ(lookUp(APMParameterNameMap(), "ziruzada_screen"), "_sn");
  EXPECT_EQ(lookUp(APMParameterNameMap(), "message_device_time"), "_ndt");
  EXPECT_EQ(lookUp(APMParameterNameMap(), "update_with_analytics"), "_uwa");
  EXPECT_EQ(lookUp(internalUserPropertyNamesByPublicName(), "user_id"), "_id");
  EXPECT_EQ(lookUp(internalUserPropertyNamesByPublicName(), "da_session_number"), "_sno");
}

TEST(APMNameMaps, NameListsByExactMembership) {
  struct Case {
    const char* name;
    bool ecommerce;
    bool item;
    bool purchase;
  };
  // Membership is exact and case-sensitive ("Purchase" is in none). "_f" and "_iap" count as
  // purchase events but not as ecommerce events, and "items" is in none of the three lists.
  const Case cases[] = {
      {"purchase", true, false, true},
      {"refund", true, false, true},
      {"view_search_results", true, false, false},
      {"ecommerce_purchase", true, false, true},
      {"_f", false, false, true},
      {"_iap", false, false, true},
      {"value", false, true, false},
      {"currency", false, true, false},
      {"item_location_id", false, true, false},
      {"items", false, false, false},
      {"Purchase", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APMIsEcommerceEventName(c.name), c.ecommerce) << c.name;
    EXPECT_EQ(APMIsItemParameterName(c.name), c.item) << c.name;
    EXPECT_EQ(APMIsPurchaseEventName(c.name), c.purchase) << c.name;
  }
}

TEST(APMNameMaps, PublicNamesDoNotStartWithAnUnderscore) {
  struct Case {
    std::optional<Value> name;
    bool isPublic;
    std::int64_t loggedCode;  // 0: nothing logged
  };
  // Only a leading underscore makes a string non-public, so a non-ASCII first letter passes. The
  // empty string logs 18003; a non-string or nullopt logs 18002. Both log at level 2 and return
  // false.
  const Case cases[] = {
      {Value("_vs"), false, 0},
      {Value("vs"), true, 0},
      {Value("écran_vu"), true, 0},
      {Value(""), false, 18003},
      {Value(12), false, 18002},
      {std::nullopt, false, 18002},
  };
  for (const Case& c : cases) {
    ScopedMonitor monitor;
    const std::string label = c.name ? c.name->description() : "nil";
    EXPECT_EQ(APMIsPublicName(c.name), c.isPublic) << label;
    const auto lines = monitor->lines();
    if (c.loggedCode == 0) {
      EXPECT_TRUE(lines.empty()) << label;
    } else {
      ASSERT_EQ(lines.size(), 1u) << label;
      EXPECT_EQ(lines[0].level, 2);
      EXPECT_EQ(lines[0].messageCode, c.loggedCode);
    }
  }
  // Of the two names tried, only "_err" counts as an error event name.
  EXPECT_FALSE(APMIsNotErrorEventName("_err"));
  EXPECT_TRUE(APMIsNotErrorEventName("error"));
}

TEST(APMNameMaps, ScreenParametersAreCopiedOut) {
  const Dictionary parameters{{"_sn", Value("Home")}, {"_si", Value(7)}, {"_o", Value("auto")}};
  // "_sn" or "_sc" alone is enough for a screen; "_o" alone is not, and an empty dictionary has
  // none.
  EXPECT_TRUE(APMHasScreenParameters(parameters));
  EXPECT_TRUE(APMHasScreenParameters(Dictionary{{"_sc", Value("HomeView")}}));
  EXPECT_FALSE(APMHasScreenParameters(Dictionary{{"_o", Value("auto")}}));
  EXPECT_FALSE(APMHasScreenParameters(Dictionary()));

  const Dictionary screen = APMScreenParameters(parameters);
  // The copy keeps "_sn" and "_si" and leaves "_o" behind.
  EXPECT_EQ(screen, (Dictionary{{"_sn", Value("Home")}, {"_si", Value(7)}}));
  EXPECT_TRUE(APMScreenParameters(Dictionary()).empty());
}

}  // namespace
