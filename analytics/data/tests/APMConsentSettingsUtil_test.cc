/*
 * Tests the process-wide consent store: how explicit settings, default settings, delegated
 * settings and regional defaults combine into per-type answers, a consent signal string and a
 * five-character diagnostics string. They also cover how a source number ranks and leaves a
 * per-type digit, and how info-dictionary values become consent defaults. Each test writes through
 * the static setters and reads back through the static getters. The store is shared by every test,
 * so the fixture and most table loops reset it before use.
 */
#include "analytics/data/consent/APMConsentSettingsUtil.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/value.h"

namespace {

using platform::Dictionary;
using platform::Value;

// The state is process-wide; every test starts from the state at start.
class APMConsentSettingsUtilTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a failing test from leaking settings into the next one, because
  // the store outlives each fixture instance.
  void SetUp() override { resetAll(); }
  void TearDown() override { resetAll(); }
  // clearAllSettings leaves the version alone, as the clearing test shows, so the version has to
  // be put back to 1 explicitly.
  static void resetAll() {
    APMConsentSettingsUtil::clearAllSettings();
    APMConsentSettingsUtil::setVersion(1);
  }
};

// Numbers 1 to 4 name the four consent types in order, and only 1 and 2 also name a status,
// granted and denied. Anything outside that range, including negatives, 0 and INT64_MIN, yields
// nullopt for both.
TEST_F(APMConsentSettingsUtilTest, ConfigurationNumbersNameTypesAndStatuses) {
  const struct {
    std::int64_t number;
    std::optional<std::string> type;
    std::optional<std::string> status;
  } cases[] = {
      {-1, std::nullopt, std::nullopt},  {0, std::nullopt, std::nullopt},
      {1, "ad_storage", "granted"},      {2, "analytics_storage", "denied"},
      {3, "ad_user_data", std::nullopt}, {4, "ad_personalization", std::nullopt},
      {5, std::nullopt, std::nullopt},   {INT64_MIN, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMConsentTypeName(c.number), c.type) << c.number;
    EXPECT_EQ(APMConsentStatusName(c.number), c.status) << c.number;
  }
}

// One row's inputs. Each optional layer is passed to its setter as is, nullopt included.
struct ConsentLayers {
  Dictionary consent = {};  // set by the internal call (source 30) when not empty
  std::optional<Dictionary> defaults = {};
  std::optional<Dictionary> delegated = {};
  std::optional<Dictionary> regional = {};
};

// Expected readings once all layers are applied. For personalization the rows use 1 for granted, 0
// for denied and nullopt for undecided.
struct ConsentAnswers {
  bool adStorageDenied, analyticsStorageDenied, adUserDataDenied;
  std::optional<std::int64_t> adPersonalization;
  const char* signal;
  const char* diagnostics;
};

// The signal is "G1" followed by one character for ad_storage and one for analytics_storage: 1
// granted, 0 denied, - undecided, so ad_storage denied with analytics_storage granted gives
// "G101". Diagnostics is "1" followed by one digit each for ad_storage, analytics_storage,
// ad_user_data and ad_personalization. In these rows 9 marks a type no layer holds, 5 an explicit
// value from source 30, 8 an explicit "default", 2 a delegated type and 1 a type held only by the
// default settings.
TEST_F(APMConsentSettingsUtilTest, StatusesSignalAndDiagnosticsFollowEveryLayer) {
  const Dictionary none;
  const struct {
    const char* name;
    ConsentLayers layers;
    ConsentAnswers answers;
  } cases[] = {
      {"nothing set", {}, {false, false, false, std::nullopt, "G1--", "19999"}},
      {"storage statuses",
       {{{"ad_storage", "denied"}, {"analytics_storage", "granted"}}},
       {true, false, false, std::nullopt, "G101", "15599"}},
      {"statuses in any case",
       {{{"ad_storage", "GRANTED"}, {"analytics_storage", "Denied"}}},
       {false, true, false, std::nullopt, "G110", "15599"}},
      {"explicit default without regional defaults",
       {{{"ad_storage", "DEFAULT"}, {"ad_user_data", "default"}}},
       {false, false, true, std::nullopt, "G11-", "18989"}},
      {"explicit default resolved by regional defaults",
       {{{"analytics_storage", "Default"},
         {"ad_user_data", "default"},
         {"ad_personalization", "default"}},
        {},
        {},
        Dictionary{{"analytics_storage", "denied"},
                   {"ad_user_data", "granted"},
                   {"ad_personalization", "granted"}}},
       {false, true, false, 1, "G1-0", "19888"}},
      {"ad user data delegated to a denied type",
       {{{"ad_storage", "denied"}}, {}, Dictionary{{"ad_user_data", "ad_storage"}}, {}},
       {true, false, true, std::nullopt, "G10-", "15929"}},
      {"delegate's default is taken raw, not resolved",
       {{{"ad_storage", "default"}},
        {},
        Dictionary{{"ad_user_data", "ad_storage"}},
        Dictionary{{"ad_storage", "denied"}}},
       {true, false, false, std::nullopt, "G10-", "18929"}},
      {"delegate without a value falls back to the default settings",
       {none,
        Dictionary{{"ad_user_data", "denied"}},
        Dictionary{{"ad_user_data", "analytics_storage"}},
        {}},
       {false, false, true, std::nullopt, "G1--", "19929"}},
      {"explicit ad user data wins over its delegate",
       {{{"ad_storage", "denied"}, {"ad_user_data", "granted"}},
        {},
        Dictionary{{"ad_user_data", "ad_storage"}},
        {}},
       {true, false, false, std::nullopt, "G10-", "15959"}},
      {"default settings never decide storage",
       {none, Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}, {}, {}},
       {false, false, false, std::nullopt, "G1--", "19999"}},
      {"default settings decide ad user data and personalization",
       {none, Dictionary{{"ad_user_data", "denied"}, {"ad_personalization", "granted"}}, {}, {}},
       {false, false, true, 1, "G1--", "19911"}},
      {"explicit personalization wins over the default settings",
       {{{"ad_personalization", "DENIED"}}, Dictionary{{"ad_personalization", "granted"}}, {}, {}},
       {false, false, false, 0, "G1--", "19995"}},
      {"values that are no status",
       {{{"ad_storage", 2}, {"analytics_storage", "maybe"}, {"ad_personalization", "yes"}}},
       {false, false, false, std::nullopt, "G1--", "15595"}},
  };
  for (const auto& [name, layers, answers] : cases) {
    SCOPED_TRACE(name);
    // The fixture resets once per test, but each row sets only what it needs, so the shared store
    // is reset here for every row.
    resetAll();
    // Rows without explicit values never call the merge, so no source is recorded for them.
    if (!layers.consent.empty()) APMConsentSettingsUtil::updateSettings(layers.consent, 30);
    // All layers are in place before any read, so each getter below sees the four layers together.
    APMConsentSettingsUtil::setDefaultSettings(layers.defaults);
    APMConsentSettingsUtil::setDelegatedSettings(layers.delegated);
    APMConsentSettingsUtil::setRegionalDefaults(layers.regional);
    // In the row "delegate's default is taken raw", ad_storage reads denied because its explicit
    // default resolves through the regional layer. ad_user_data, delegated to ad_storage, sees the
    // raw "default" instead and so stays not denied.
    EXPECT_EQ(APMConsentSettingsUtil::isAdStorageDenied(), answers.adStorageDenied);
    EXPECT_EQ(APMConsentSettingsUtil::isAnalyticsStorageDenied(), answers.analyticsStorageDenied);
    EXPECT_EQ(APMConsentSettingsUtil::isAdUserDataDenied(), answers.adUserDataDenied);
    EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), answers.adPersonalization);
    EXPECT_EQ(APMConsentSettingsUtil::consentSignals(), answers.signal);
    EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), answers.diagnostics);
  }
}

// Lower source numbers rank higher, and 5 and 10 share one rank: with current 5, candidate 10
// counts as both higher and equal. "Higher" includes equal rank. Current 100, the source an
// emptied store reports, is outranked by every candidate and equal to none.
TEST_F(APMConsentSettingsUtilTest, SourcePriorityMatrix) {
  const std::int64_t candidates[] = {5, 10, 20, 30, 40};
  // Per current source, Y or N for each candidate above.
  const struct {
    std::int64_t current;
    const char* higher;
    const char* equal;
  } rows[] = {
      {5, "YYNNN", "YYNNN"},  {10, "YYNNN", "YYNNN"}, {20, "YYYNN", "NNYNN"},
      {30, "YYYYN", "NNNYN"}, {40, "YYYYY", "NNNNY"}, {100, "YYYYY", "NNNNN"},
  };
  for (const auto& row : rows) {
    APMConsentSettingsUtil::setConsentSource(row.current);
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
      SCOPED_TRACE(testing::Message()
                   << "current " << row.current << ", candidate " << candidates[i]);
      EXPECT_EQ(APMConsentSettingsUtil::isConsentSourceHigherPriority(candidates[i]),
                row.higher[i] == 'Y');
      EXPECT_EQ(APMConsentSettingsUtil::isConsentSourceEqualPriority(candidates[i]),
                row.equal[i] == 'Y');
    }
  }
}

// The table maps each source to the digit it leaves: 5 gives 7, 10 gives 5, 20 gives 3, 30 gives 5
// and 40 gives 4, while both 100 and the unlisted 17 give 0.
TEST_F(APMConsentSettingsUtilTest, EachSourceLeavesItsDiagnosticCode) {
  const struct {
    std::int64_t source;
    char code;
  } cases[] = {{5, '7'}, {10, '5'}, {20, '3'}, {30, '5'}, {40, '4'}, {100, '0'}, {17, '0'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    resetAll();
    // Recorded by the merge for the types it was given...
    APMConsentSettingsUtil::updateSettings({{"ad_storage", "granted"}}, c.source);
    // After a reset the current source is 100, which every candidate outranks, so each merge
    // adopts its own source, 17 included.
    EXPECT_EQ(APMConsentSettingsUtil::consentSource(), c.source);
    EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), std::string("1") + c.code + "999");
    // ...and by setting the source, for every type held.
    resetAll();
    APMConsentSettingsUtil::setConsentSettings(
        Dictionary{{"analytics_storage", "denied"}, {"ad_user_data", "DEFAULT"}});
    // After the source is set, the analytics_storage digit follows it. The "DEFAULT" ad_user_data
    // still reads 8, and the two types not held read 9.
    APMConsentSettingsUtil::setConsentSource(c.source);
    EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), std::string("19") + c.code + "89");
  }
}

TEST_F(APMConsentSettingsUtilTest, MergesKeepOldEntriesAndOnlyTheSourcedOneMovesTheSource) {
  APMConsentSettingsUtil::updateSettings({{"ad_storage", "denied"}, {"ad_user_data", "denied"}},
                                         10);
  // Called without a source, this merge overwrites ad_storage and adds analytics_storage. It keeps
  // ad_user_data and changes neither the current source nor any digit.
  APMConsentSettingsUtil::updateSettings(
      {{"ad_storage", "granted"}, {"analytics_storage", "denied"}});
  EXPECT_EQ(APMConsentSettingsUtil::consentSettings(),
            (Dictionary{{"ad_storage", "granted"},
                        {"ad_user_data", "denied"},
                        {"analytics_storage", "denied"}}));
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 10);
  // The unsourced merge records no code: analytics storage keeps the 0 of a fresh table.
  EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), "15059");

  // Source 5 outranks 10, so it becomes current and gives analytics_storage the digit 7. The other
  // held types keep the 5 that source 10 left.
  APMConsentSettingsUtil::updateSettings({{"analytics_storage", "granted"}}, 5);
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 5);
  EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), "15759");
  EXPECT_EQ(APMConsentSettingsUtil::consentSettings()->size(), 3u);
}

TEST_F(APMConsentSettingsUtilTest, ClearingTheSettingsForgetsTheSourceAndClearAllKeepsTheVersion) {
  APMConsentSettingsUtil::updateSettings({{"ad_storage", "denied"}}, 10);
  // Clearing the explicit settings also returns the source to 100 and every digit to 9.
  APMConsentSettingsUtil::setConsentSettings(std::nullopt);
  EXPECT_EQ(APMConsentSettingsUtil::consentSettings(), std::nullopt);
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 100);
  EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), "19999");

  // A dictionary is stored as given and leaves the source alone.
  APMConsentSettingsUtil::setConsentSource(20);
  APMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_storage", "denied"}});
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 20);

  // After the reset's 1, only the first of these calls sticks, and the store ends at 2.
  APMConsentSettingsUtil::setVersion(2);
  APMConsentSettingsUtil::setVersion(3);
  APMConsentSettingsUtil::setVersion(0);
  EXPECT_EQ(APMConsentSettingsUtil::version(), 2);
  APMConsentSettingsUtil::setDefaultSettings(Dictionary{{"ad_user_data", "denied"}});
  APMConsentSettingsUtil::setDelegatedSettings(Dictionary{{"ad_user_data", "ad_storage"}});
  APMConsentSettingsUtil::setRegionalDefaults(Dictionary{{"ad_storage", "denied"}});
  // This drops all four layers and the source but keeps the version. With no layer left,
  // ad_user_data reads as not denied.
  APMConsentSettingsUtil::clearAllSettings();
  EXPECT_EQ(APMConsentSettingsUtil::consentSettings(), std::nullopt);
  EXPECT_EQ(APMConsentSettingsUtil::defaultSettings(), std::nullopt);
  EXPECT_EQ(APMConsentSettingsUtil::delegatedSettings(), std::nullopt);
  EXPECT_EQ(APMConsentSettingsUtil::regionalDefaults(), std::nullopt);
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 100);
  EXPECT_EQ(APMConsentSettingsUtil::version(), 2);
  EXPECT_FALSE(APMConsentSettingsUtil::isAdUserDataDenied());
}

TEST_F(APMConsentSettingsUtilTest, DirectCodesAndUnsettingPersonalization) {
  // A code written directly lasts while the type has an explicit value; the refresh behind
  // the diagnostics recomputes the others.
  APMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_personalization", "granted"}});
  // Only the first call leaves a lasting digit. Code 1 on ad_storage, which has no explicit value,
  // is recomputed to 9, and the unknown type is ignored. The later 10 and -1 on ad_personalization
  // leave its 3 in place.
  APMConsentSettingsUtil::setDiagnosticSource(3, "ad_personalization");
  APMConsentSettingsUtil::setDiagnosticSource(1, "ad_storage");
  APMConsentSettingsUtil::setDiagnosticSource(6, "no_such_type");
  APMConsentSettingsUtil::setDiagnosticSource(10, "ad_personalization");
  APMConsentSettingsUtil::setDiagnosticSource(-1, "ad_personalization");
  EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), "19993");

  // Unsetting removes the key but leaves an empty dictionary behind, not an absent one.
  APMConsentSettingsUtil::unsetAdPersonalization();
  EXPECT_EQ(APMConsentSettingsUtil::consentSettings(), Dictionary{});
  EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), std::nullopt);
  // With the default settings holding the type, its code now says so.
  APMConsentSettingsUtil::setDefaultSettings(Dictionary{{"ad_personalization", "denied"}});
  EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), "19991");
  EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), 0);

  // Without an explicit value there is nothing to unset, and a written code stays put.
  APMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_storage", "granted"}});
  APMConsentSettingsUtil::setDiagnosticSource(5, "ad_storage");
  APMConsentSettingsUtil::unsetAdPersonalization();
  EXPECT_EQ(APMConsentSettingsUtil::consentSettings(), (Dictionary{{"ad_storage", "granted"}}));
  EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), "15991");
}

// The two storage types always appear and read as granted when absent, while ad_user_data and
// ad_personalization appear only when held. Output order is fixed whatever the dictionary order. A
// "default" value in any case gets the suffix " (default)" and resolves through the regional layer
// when that holds the type. Otherwise it resolves to granted for storage and to denied for the
// other two.
TEST_F(APMConsentSettingsUtilTest, DescriptionShowsStoredResolvedAndAssumedValues) {
  const struct {
    Dictionary consent;
    std::optional<Dictionary> regional;
    const char* description;
  } cases[] = {
      {{}, {}, "ad_storage is granted. analytics_storage is granted."},
      {{{"ad_storage", "DEFAULT"}},
       {},
       "ad_storage is granted (default). analytics_storage is granted."},
      {{{"analytics_storage", "default"}, {"ad_user_data", "denied"}},
       Dictionary{{"analytics_storage", "denied"}},
       "ad_storage is granted. analytics_storage is denied (default). ad_user_data is denied."},
      {{{"ad_personalization", "default"}, {"ad_storage", "denied"}, {"ad_user_data", "default"}},
       {},
       "ad_storage is denied. analytics_storage is granted. ad_user_data is denied (default). "
       "ad_personalization is denied (default)."},
  };
  for (const auto& c : cases) {
    resetAll();
    if (!c.consent.empty()) APMConsentSettingsUtil::setConsentSettings(c.consent);
    APMConsentSettingsUtil::setRegionalDefaults(c.regional);
    EXPECT_EQ(APMConsentSettingsUtil::description(), c.description);
  }
}

// The method reports whether the current answer differs from the one passed in. It gives false
// before the merge, true once ad_user_data flips to denied, and false for a caller that already
// held true.
TEST_F(APMConsentSettingsUtilTest, AdUserDataChangeComparesWithTheEarlierAnswer) {
  const bool before = APMConsentSettingsUtil::isAdUserDataDenied();
  EXPECT_FALSE(APMConsentSettingsUtil::didAdUserDataConsentChange(before));
  APMConsentSettingsUtil::updateSettings({{"ad_user_data", "denied"}}, 10);
  EXPECT_TRUE(APMConsentSettingsUtil::didAdUserDataConsentChange(before));
  EXPECT_FALSE(APMConsentSettingsUtil::didAdUserDataConsentChange(true));
}

// Filtering keeps exactly the four type keys, matched case-sensitively, and copies their values
// untouched even when they are no status: a number, an empty string or a nested dictionary. An
// empty input gives an empty dictionary.
TEST_F(APMConsentSettingsUtilTest, DictionariesKeepOnlyTheFourTypes) {
  const Dictionary given{{"ad_storage", "maybe"},    {"other", "denied"},
                         {"ad_user_data", 7},        {"Ad_Storage", "denied"},
                         {"ad_personalization", ""}, {"analytics_storage", Dictionary{}}};
  EXPECT_EQ(APMConsentSettingsUtil::consentSettingsFromDictionary(given),
            (Dictionary{{"ad_storage", "maybe"},
                        {"ad_user_data", 7},
                        {"ad_personalization", ""},
                        {"analytics_storage", Dictionary{}}}));
  EXPECT_EQ(APMConsentSettingsUtil::consentSettingsFromDictionary({}), Dictionary{});
}

// Each info key sets one type. For ad_storage, zero and false deny while true, 1 and 0.5 grant.
// Strings such as "true", "yes" and "  +007" grant, while "NO", "n" and also "granted" deny. Any
// casing of default becomes lowercase "default". Data and arrays set nothing.
TEST_F(APMConsentSettingsUtilTest, InfoPlistValuesBecomeConsentDefaults) {
  constexpr const char* kAdStorage = "RERORA_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE";
  constexpr const char* kPersonalization =
      "RERORA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";
  const struct {
    const char* key;
    Value value;
    const char* type;
    std::optional<std::string> expected;
  } cases[] = {
      {kAdStorage, true, "ad_storage", "granted"},
      {kAdStorage, false, "ad_storage", "denied"},
      {kAdStorage, 0, "ad_storage", "denied"},
      {kAdStorage, 0.5, "ad_storage", "granted"},
      {kAdStorage, "true", "ad_storage", "granted"},
      {kAdStorage, "  +007", "ad_storage", "granted"},
      {kAdStorage, "granted", "ad_storage", "denied"},
      {kAdStorage, "Default", "ad_storage", "default"},
      {kAdStorage, platform::Data::fromString("1"), "ad_storage", std::nullopt},
      {kAdStorage, platform::Array{Value(true)}, "ad_storage", std::nullopt},
      {"RERORA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", "NO", "analytics_storage", "denied"},
      {"RERORA_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", 1, "ad_user_data", "granted"},
      {kPersonalization, true, "ad_personalization", std::nullopt},
      {kPersonalization, "yes", "ad_personalization", "granted"},
      {kPersonalization, "DEFAULT", "ad_personalization", "default"},
  };
  // Each row builds a one-key info dictionary, so an empty result means the value was rejected
  // rather than mapped.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " = " << c.value.description());
    const Dictionary settings =
        APMConsentSettingsUtil::consentSettingsFromInfoDictionary(Dictionary{{c.key, c.value}});
    if (c.expected) {
      EXPECT_EQ(settings, (Dictionary{{c.type, *c.expected}}));
    } else {
      EXPECT_TRUE(settings.empty());
    }
  }
  // Keys outside the four are ignored, and the four keys map independently within one call.
  const Dictionary all = APMConsentSettingsUtil::consentSettingsFromInfoDictionary(
      {{kAdStorage, false},
       {"RERORA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", true},
       {"RERORA_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", "default"},
       {kPersonalization, "n"},
       {"UNRELATED", true}});
  EXPECT_EQ(all, (Dictionary{{"ad_storage", "denied"},
                             {"analytics_storage", "granted"},
                             {"ad_user_data", "default"},
                             {"ad_personalization", "denied"}}));
}

// Four writers each own one type and alternate granted and denied 50 times with source 30, reading
// the signal between writes so reads and writes interleave. Because i ends at 49, the final
// expectations do not depend on how the threads interleave.
TEST_F(APMConsentSettingsUtilTest, WritesFromManyThreadsAllLand) {
  const char* types[] = {"ad_storage", "analytics_storage", "ad_user_data", "ad_personalization"};
  std::vector<std::thread> writers;
  for (const char* type : types) {
    writers.emplace_back([type] {
      for (int i = 0; i < 50; ++i) {
        APMConsentSettingsUtil::updateSettings({{type, i % 2 == 0 ? "granted" : "denied"}}, 30);
        (void)APMConsentSettingsUtil::consentSignals();
      }
    });
  }
  // Every writer is joined before reading, so all 200 writes have landed.
  for (auto& writer : writers) writer.join();
  // Every writer's last write was "denied".
  EXPECT_EQ(APMConsentSettingsUtil::consentSignals(), "G100");
  EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics(), "15555");
  EXPECT_TRUE(APMConsentSettingsUtil::isAdUserDataDenied());
}

}  // namespace
