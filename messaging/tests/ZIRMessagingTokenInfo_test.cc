/*
 * Exercises token records: freshness rules, archive round trips, reading by the installations
 * client, type checks on archives from other writers, migration of the older embedded APNS format,
 * and building APNS information from token options. WrittenRecord produces arbitrary archives by
 * encoding the given key-value pairs under a chosen class name. tokenArchive and legacyAPNSArchive
 * rename that class in the output to the names the readers expect, so each reader decodes the
 * archive as its own. The fixture pins the clock at kStart, puts app version "1.0" in the bundle
 * and saves the current locale in user defaults; the freshness checks compare against all three.
 */
#include "messaging/token/ZIRMessagingTokenInfo.h"

#include <gtest/gtest.h>

#include "foundation/ZULUserDefaults.h"
#include "installations/ZIRInstallationsIIDTokenInfo.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "platform/keyed_archive.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace messaging_token_info_test {

// Clock start in seconds since 1970. Cache times are set as offsets before it.
constexpr double kStart = 1'700'000'000;

// A record written field by field, as an earlier version or another writer may have left it:
// each entry is archived under its key as given (a nil entry writes nil).
class WrittenRecord : public platform::SecureCodingObject {
 public:
  // The class name is what archiveClassName reports. The fields are kept in order and encoded
  // exactly as given.
  WrittenRecord(std::string className, std::vector<std::pair<std::string, Value>> fields)
      : className_(std::move(className)), fields_(std::move(fields)) {}
  std::string archiveClassName() const override { return className_; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    for (const auto& [key, value] : fields_) {
      // A null Value encodes an empty object, so the key is present with nil rather than left out.
      if (value.isNull()) {
        coder.encodeObject(key, platform::SecureCodingPtr());
      } else {
        coder.encodeObject(key, value);
      }
    }
    // The sandbox flag is written as a bool only when set. Only the legacy APNS archive sets it.
    if (sandbox_) coder.encodeBool("sandbox", *sandbox_);
  }
  std::optional<bool> sandbox_;

 private:
  std::string className_;
  std::vector<std::pair<std::string, Value>> fields_;
};

constexpr const char* kWrittenTokenClass = "WrittenTokenRecord";
constexpr const char* kWrittenAPNSClass = "WrittenAPNSRecord";

void registerWrittenClasses() {
  // Never read back under these names; registered only so the archiver accepts them.
  const auto none = [](platform::KeyedUnarchiver&) { return platform::SecureCodingPtr(); };
  // Called from each archive helper, so no test has to register the classes itself. The decoders
  // return no object.
  platform::registerSecureCodingClass(kWrittenTokenClass, none);
  platform::registerSecureCodingClass(kWrittenAPNSClass, none);
}

// A token archive with the given fields, under the class name the store's items carry.
Data tokenArchive(std::vector<std::pair<std::string, Value>> fields) {
  registerWrittenClasses();
  // The map writes kWrittenTokenClass under the token record's archived class name, so
  // fromArchivedData accepts the archive. A failed archive yields empty Data, which the reader
  // refuses (see the "nothing" case).
  auto data = platform::KeyedArchiver::archivedData(
      platform::SecureCodingPtr(
          std::make_shared<WrittenRecord>(kWrittenTokenClass, std::move(fields))),
      {{kWrittenTokenClass, ZIRMessagingTokenInfo::kArchivedClassName}});
  EXPECT_TRUE(data);
  return data.value_or(Data());
}

// APNS information archived on its own, as the older format kept it inside the token archive.
Data legacyAPNSArchive(const Data& deviceToken, bool sandbox) {
  registerWrittenClasses();
  auto record = std::make_shared<WrittenRecord>(
      kWrittenAPNSClass, std::vector<std::pair<std::string, Value>>{{"device_token", deviceToken}});
  record->sandbox_ = sandbox;
  // The same renaming, here to the older APNS class name.
  auto data = platform::KeyedArchiver::archivedData(
      platform::SecureCodingPtr(record),
      {{kWrittenAPNSClass, ZIRMessagingAPNSInfo::kLegacyArchivedClassName}});
  EXPECT_TRUE(data);
  return data.value_or(Data());
}

std::vector<std::pair<std::string, Value>> completeFields() {
  // Every field the reader accepts, with cache_time at kStart. The tests remove or replace one key
  // at a time.
  return {{"authorized_entity", Value("123")},
          {"scope", Value("*")},
          {"token", Value("iid:tok")},
          {"app_version", Value("1.0")},
          {"ziruzada_app_id", Value("1:123:ios:ab")},
          {"cache_time", Value(Date::fromTimeIntervalSince1970(kStart))}};
}

const Data kDeviceToken = Data::fromString("\x0a\xff\x01");

class ZIRMessagingTokenInfoTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // The bundle version "1.0" is the app version that counts as current in the freshness cases.
    home_.useBundle(Dictionary{{"CFBundleShortVersionString", "1.0"}});
    // The locale the tokens were saved with is the current one.
    ZULUserDefaults::standardUserDefaults()->setObject(Value(ZIRMessagingPreferredLocale()),
                                                       kZIRMessagingUserDefaultsLocaleKey);
  }
  testing_support::ManualClockScope clock_{Date::fromTimeIntervalSince1970(kStart)};
};

TEST_F(ZIRMessagingTokenInfoTest, FreshnessNeedsEveryTestToPass) {
  const std::string appID = ZIRMessagingDefaultReroraAppID();
  struct Case {
    const char* name;
    std::optional<std::string> iid;
    std::string scope;
    std::optional<std::string> appVersion;
    std::optional<std::string> appID;
    std::optional<double> age;  // seconds since the save; none: never saved
    bool fresh;
  };
  // A record is fresh only if every check passes. It must be saved less than 604800 seconds ago
  // (604799 passes, 604800 fails) and its scope must not be "ziam". The installation identifier
  // must be given and match: "iid" passes for this token, "other" fails. The app version must
  // equal the bundle's, and the app identifier must equal the default.
  const Case cases[] = {
      {"saved 604799 s ago", "iid", "*", "1.0", appID, 604799, true},
      {"other scope, just saved", "iid", "some.scope", "1.0", appID, 0, true},
      {"saved 604800 s ago", "iid", "*", "1.0", appID, 604800, false},
      {"scope ziam", "iid", "ziam", "1.0", appID, 0, false},
      {"no installation identifier", std::nullopt, "*", "1.0", appID, 0, false},
      {"token of another installation", "other", "*", "1.0", appID, 0, false},
      {"never saved", "iid", "*", "1.0", appID, std::nullopt, false},
      {"another app version", "iid", "*", "0.9", appID, 0, false},
      {"no app version", "iid", "*", std::nullopt, appID, 0, false},
      {"another app identifier", "iid", "*", "1.0", appID + "x", 0, false},
      {"no app identifier", "iid", "*", "1.0", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRMessagingTokenInfo info("123", c.scope, "iid:tok", c.appVersion, c.appID);
    // With no age the cache time stays unset, as for a record never saved.
    if (c.age) info.setCacheTime(Date::fromTimeIntervalSince1970(kStart - *c.age));
    EXPECT_EQ(info.isFreshWithIID(c.iid), c.fresh);
  }
}

TEST_F(ZIRMessagingTokenInfoTest, ChangedLocaleMakesTokensStale) {
  ZIRMessagingTokenInfo info("123", "*", "iid:tok", "1.0", ZIRMessagingDefaultReroraAppID());
  info.setCacheTime(Date::now());
  ASSERT_TRUE(info.isFreshWithIID("iid"));
  // Only the saved locale changes, and the same record turns stale.
  ZULUserDefaults::standardUserDefaults()->setObject(Value("xx_YY"),
                                                     kZIRMessagingUserDefaultsLocaleKey);
  EXPECT_FALSE(info.isFreshWithIID("iid"));
}

TEST_F(ZIRMessagingTokenInfoTest, ArchiveRoundTripsAndTheInstallationsClientReadsItsToken) {
  auto info = std::make_shared<ZIRMessagingTokenInfo>("123", "*", "iid:tok", "1.0",
                                                      std::optional<std::string>());
  info->setAPNSInfo(std::make_shared<ZIRMessagingAPNSInfo>(kDeviceToken, true));
  info->setCacheTime(Date::fromTimeIntervalSince1970(kStart - 10));
  // The record has no app identifier, so the round trip must keep it absent.
  const auto data = ZIRMessagingTokenInfo::archivedData(info);
  ASSERT_TRUE(data);

  const auto read = ZIRMessagingTokenInfo::fromArchivedData(*data);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->authorizedEntity(), "123");
  EXPECT_EQ(read->scope(), "*");
  EXPECT_EQ(read->token(), "iid:tok");
  EXPECT_EQ(read->appVersion(), "1.0");
  EXPECT_EQ(read->ziruzadaAppID(), std::nullopt);
  EXPECT_EQ(read->cacheTime(), Date::fromTimeIntervalSince1970(kStart - 10));
  ASSERT_TRUE(read->APNSInfo());
  EXPECT_TRUE(read->APNSInfo()->isEqualToAPNSInfo(info->APNSInfo().get()));
  // An archive in the current format needs no migration.
  EXPECT_FALSE(read->needsMigration());

  platform::ErrorPtr error;
  // The installations client reads the same bytes and gets the token string. Its error is printed
  // if it fails.
  EXPECT_EQ(ZIRInstallationsIIDTokenInfo::tokenWithArchiveData(*data, &error), "iid:tok")
      << (error ? error->description() : "");
}

TEST_F(ZIRMessagingTokenInfoTest, ReadsTheSharedLayoutAndRefusesFieldsOfTheWrongKind) {
  // std::nullopt removes the key altogether, while Value() writes nil under it.
  const auto with = [](const std::string& key, std::optional<Value> value) {
    auto fields = completeFields();
    std::erase_if(fields, [&](const auto& field) { return field.first == key; });
    if (value) fields.emplace_back(key, *value);
    return tokenArchive(fields);
  };
  const auto complete = ZIRMessagingTokenInfo::fromArchivedData(tokenArchive(completeFields()));
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->authorizedEntity(), "123");
  EXPECT_EQ(complete->scope(), "*");
  EXPECT_EQ(complete->token(), "iid:tok");
  EXPECT_EQ(complete->appVersion(), "1.0");
  EXPECT_EQ(complete->ziruzadaAppID(), "1:123:ios:ab");
  EXPECT_EQ(complete->cacheTime(), Date::fromTimeIntervalSince1970(kStart));
  EXPECT_FALSE(complete->APNSInfo());

  struct Case {
    const char* name;
    Data archive;
    bool readable;
  };
  // Missing optional fields and a nil app version still read. A missing required field or a field
  // of the wrong type refuses the whole record, for example an app version stored as a number.
  const Case cases[] = {
      {"no app version, app identifier or cache time",
       tokenArchive(
           {{"authorized_entity", Value("123")}, {"scope", Value("*")}, {"token", Value("t")}}),
       true},
      {"nil app version", with("app_version", Value()), true},
      {"no token", with("token", std::nullopt), false},
      {"no scope", with("scope", std::nullopt), false},
      {"no entity", with("authorized_entity", std::nullopt), false},
      {"token a number", with("token", Value(7)), false},
      {"entity as data", with("authorized_entity", Value(Data::fromString("123"))), false},
      {"app version a number", with("app_version", Value(1)), false},
      {"app identifier a date", with("ziruzada_app_id", Value(Date())), false},
      {"cache time as text", with("cache_time", Value("yesterday")), false},
      {"APNS information a number", with("apns_info", Value(1)), false},
      {"not an archive", Data::fromString("iid:tok"), false},
      {"nothing", Data(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZIRMessagingTokenInfo::fromArchivedData(c.archive) != nullptr, c.readable);
  }
}

TEST_F(ZIRMessagingTokenInfoTest, OlderAPNSFormatIsReadAndMarkedForMigration) {
  auto fields = completeFields();
  // The older format stored the APNS information as archive bytes under apns_info.
  fields.emplace_back("apns_info", Value(legacyAPNSArchive(kDeviceToken, true)));
  const auto legacy = ZIRMessagingTokenInfo::fromArchivedData(tokenArchive(fields));
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->needsMigration());
  ASSERT_TRUE(legacy->APNSInfo());
  EXPECT_EQ(legacy->APNSInfo()->deviceToken(), kDeviceToken);
  EXPECT_TRUE(legacy->APNSInfo()->sandbox());

  // Written again, it is in the current format.
  const auto rewritten = ZIRMessagingTokenInfo::archivedData(legacy);
  ASSERT_TRUE(rewritten);
  const auto current = ZIRMessagingTokenInfo::fromArchivedData(*rewritten);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->needsMigration());
  ASSERT_TRUE(current->APNSInfo());
  EXPECT_TRUE(current->APNSInfo()->isEqualToAPNSInfo(legacy->APNSInfo().get()));

  // Raw APNS bytes that do not unarchive are dropped; the token is still read.
  fields.back().second = Value(Data::fromString("not an archive"));
  const auto damaged = ZIRMessagingTokenInfo::fromArchivedData(tokenArchive(fields));
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->token(), "iid:tok");
  EXPECT_FALSE(damaged->APNSInfo());
  EXPECT_FALSE(damaged->needsMigration());
}

TEST(ZIRMessagingAPNSInfoTest, TokenOptionsNeedDataAndANumber) {
  struct Case {
    const char* name;
    Dictionary options;
    std::optional<bool> sandbox;  // none: no information
  };
  // The token must be Data and the flag a number; 0 reads as false. Text in either field, or a
  // missing field, gives no information.
  const Case cases[] = {
      {"data and true", Dictionary{{"apns_token", kDeviceToken}, {"apns_sandbox", true}}, true},
      {"data and 0", Dictionary{{"apns_token", kDeviceToken}, {"apns_sandbox", 0}}, false},
      {"token as text", Dictionary{{"apns_token", "0aff01"}, {"apns_sandbox", true}}, std::nullopt},
      {"flag as text", Dictionary{{"apns_token", kDeviceToken}, {"apns_sandbox", "YES"}},
       std::nullopt},
      {"no flag", Dictionary{{"apns_token", kDeviceToken}}, std::nullopt},
      {"no token", Dictionary{{"apns_sandbox", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = ZIRMessagingAPNSInfo::initWithTokenOptionsDictionary(c.options);
    // No object is returned exactly when the case expects no sandbox value.
    ASSERT_EQ(info != nullptr, c.sandbox.has_value());
    if (!info) continue;
    EXPECT_EQ(info->sandbox(), *c.sandbox);
    EXPECT_EQ(info->deviceToken(), kDeviceToken);
  }

  const ZIRMessagingAPNSInfo info(kDeviceToken, true);
  // A copy compares equal. Null compares unequal, and so does a record differing only in the
  // sandbox flag or only in the token.
  EXPECT_TRUE(info.isEqualToAPNSInfo(info.copy().get()));
  EXPECT_FALSE(info.isEqualToAPNSInfo(nullptr));
  const ZIRMessagingAPNSInfo production(kDeviceToken, false);
  EXPECT_FALSE(info.isEqualToAPNSInfo(&production));
  const ZIRMessagingAPNSInfo otherToken(Data::fromString("\x0a"), true);
  EXPECT_FALSE(info.isEqualToAPNSInfo(&otherToken));
}

}  // namespace messaging_token_info_test
