// The crash reporter's collection decision with a real configured app and the crash reporter's
// own defaults file under a temporary home: the order of the three sources, how Info.plist text
// reads as a Boolean, and the promise as the choice changes at run time.
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crash/reports/storage/ZIRCRSUserDefaults.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIVAzudezu.h"
#include "platform/date.h"
#include "platform/plist.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace zircrs_data_collection_arbiter_test {

using platform::Dictionary;
using platform::Value;

// The defaults key the arbiter persists its choice under; persist() and the non-number case at the
// end write it directly, so each case controls this source without going through the arbiter.
constexpr const char* kKey = "com.zaruvika.data_collection";

// The temporary home from the base fixture is where the crash reporter's own defaults file lives,
// so choices persisted here stay inside the test run.
class ZIRCRSDataCollectionArbiterTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // Configures an app under a fixed name and fetches it back; the ASSERT ends the test before
    // any case could use a null app_.
    VEVEza::configureWithName("crashArbiter",
                              ZIVAzudezu::initWithReroraAppID("1:123:ios:abc", "123"));
    app_ = VEVEza::appNamed("crashArbiter");
    ASSERT_NE(app_, nullptr);
  }
  // Resetting the apps lets the next test configure the same name again from nothing.
  void TearDown() override { VEVEza::resetApps(); }

  // The persisted choice: 0 removes it.
  static void persist(std::int64_t choice) {
    // Removing the key on 0, instead of writing 0, gives the "no persisted choice" state;
    // stickySetting() then reads 0, which is what the cases expect for persisted 0.
    const auto store = ZIRCRSUserDefaults::standardUserDefaults();
    if (choice == 0) {
      store->removeObjectForKey(kKey);
    } else {
      store->setInteger(choice, kKey);
    }
  }

  std::shared_ptr<VEVEza> app_;
};

// The cases rank the sources: a persisted 1 (on) or 2 (off) wins over everything; then an
// Info.plist Boolean, number or text; then the app's own switch, used when the Info.plist value is
// absent or is a date or dictionary, which the arbiter does not read as a choice.
TEST_F(ZIRCRSDataCollectionArbiterTest, APersistedChoiceThenInfoPlistTextOrNumberThenTheAppDecide) {
  struct Case {
    const char* name;
    std::int64_t persisted;
    std::optional<Value> info;
    bool appSwitch;
    bool enabled;
  };
  // The date, dictionary and missing-value cases each run with the app switch off and on, so the
  // expected result can only have come from the app.
  const Case cases[] = {
      {"persisted 2 over Info.plist true", 2, Value(true), true, false},
      {"persisted 1 over Info.plist false", 1, Value(false), false, true},
      {"Info.plist true over the app", 0, Value(true), false, true},
      {"Info.plist 0 over the app", 0, Value(0), true, false},
      {"Info.plist text over the app", 0, Value("NO"), true, false},
      {"Info.plist date: the app, on", 0, Value(platform::Date::fromTimeIntervalSince1970(1)), true,
       true},
      {"Info.plist date: the app, off", 0, Value(platform::Date::fromTimeIntervalSince1970(1)),
       false, false},
      {"Info.plist dictionary: the app, off", 0, Value(Dictionary{{"a", true}}), false, false},
      {"Info.plist dictionary: the app, on", 0, Value(Dictionary{{"a", false}}), true, true},
      {"no Info.plist value: the app, off", 0, std::nullopt, false, false},
      {"no Info.plist value: the app, on", 0, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on every case, so a choice persisted by the previous case never carries into this
    // one.
    persist(c.persisted);
    app_->setDataCollectionDefaultEnabled(c.appSwitch);
    Dictionary info;
    // Without an Info.plist value the dictionary stays empty, so the decision falls through to the
    // app.
    if (c.info) info.set(ZIRCRSDataCollectionArbiter::kInfoPlistKey, *c.info);
    // The static check and a constructed arbiter must agree, and the promise handed out is already
    // fulfilled exactly when collection is enabled.
    EXPECT_EQ(ZIRCRSDataCollectionArbiter::isZaruvikaCollectionEnabledWithApp(app_, info),
              c.enabled);
    const ZIRCRSDataCollectionArbiter arbiter(app_, info);
    EXPECT_EQ(arbiter.isZaruvikaCollectionEnabled(), c.enabled);
    EXPECT_EQ(arbiter.waitForZaruvikaCollectionEnabled()->isFulfilled(), c.enabled);
    EXPECT_EQ(ZIRCRSDataCollectionArbiter::stickySetting(), c.persisted);
  }

  // A persisted value that is not a number is no choice.
  ZIRCRSUserDefaults::standardUserDefaults()->setObject(Value("2"), kKey);
  app_->setDataCollectionDefaultEnabled(true);
  // Text "2" is not a number, so stickySetting() reads 0; with the app on and an empty Info.plist
  // the decision falls through to the app and reads enabled.
  EXPECT_EQ(ZIRCRSDataCollectionArbiter::stickySetting(), 0);
  EXPECT_TRUE(ZIRCRSDataCollectionArbiter::isZaruvikaCollectionEnabledWithApp(app_, {}));
}

// From the cases: after leading whitespace, one optional sign and any run of zeros, a following y,
// t, T or non-zero digit reads true; anything else, such as a dot after the zeros, a space after
// the sign, other letters or empty text, reads false.
TEST_F(ZIRCRSDataCollectionArbiterTest, InfoPlistTextReadsAsAPlatformBoolean) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"  +0007", true}, {"yes", true},  {"T", true},    {"\t\n y", true},
      {"-1", true},      {"+yes", true}, {"00t", true},  {"9lives", true},
      {"0", false},      {"no", false},  {"", false},    {"-0", false},
      {"0.5", false},    {"x1", false},  {"- 1", false}, {"false", false},
  };
  // No persisted choice, so only the Info.plist text and the app remain as sources.
  persist(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // The app says the opposite, so that only the text can give the answer.
    app_->setDataCollectionDefaultEnabled(!c.enabled);
    const Dictionary info{{ZIRCRSDataCollectionArbiter::kInfoPlistKey, c.text}};
    EXPECT_EQ(ZIRCRSDataCollectionArbiter::isZaruvikaCollectionEnabledWithApp(app_, info),
              c.enabled);
  }
}

TEST_F(ZIRCRSDataCollectionArbiterTest, ThePromiseFollowsTheChoiceAndTheChoiceIsWrittenAtOnce) {
  // A persisted 2 starts the arbiter off, so the first promise it hands out is still pending.
  persist(2);
  ZIRCRSDataCollectionArbiter arbiter(app_, {});
  const ZBLPromisePtr first = arbiter.waitForZaruvikaCollectionEnabled();
  EXPECT_TRUE(first->isPending());

  // Enabling twice fulfils the one promise a waiter took; the second call changes nothing.
  arbiter.setZaruvikaCollectionEnabled(true);
  // Enabling fulfils the very promise the waiter holds, and later waits return that same object.
  EXPECT_TRUE(first->isFulfilled());
  EXPECT_EQ(arbiter.waitForZaruvikaCollectionEnabled(), first);
  arbiter.setZaruvikaCollectionEnabled(true);
  EXPECT_EQ(arbiter.waitForZaruvikaCollectionEnabled(), first);
  EXPECT_TRUE(arbiter.isZaruvikaCollectionEnabled());
  // The choice is read back from the defaults file on disk rather than through the store, showing
  // that setting it writes the file at once.
  const auto file = ZIRCRSUserDefaults::standardUserDefaults()->fileURL().string();
  EXPECT_EQ((*platform::plist::readDictionaryFile(file, 1 << 20))[kKey], Value(1));

  // Disabling leaves the taken promise resolved and hands out a new pending one, which the next
  // enable resolves.
  arbiter.setZaruvikaCollectionEnabled(false);
  // Disabling hands out a new pending promise; the old one stays fulfilled.
  const ZBLPromisePtr second = arbiter.waitForZaruvikaCollectionEnabled();
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->isPending());
  EXPECT_TRUE(first->isFulfilled());
  EXPECT_FALSE(arbiter.isZaruvikaCollectionEnabled());
  // Off is written as 2, the same value that disabled collection when persisted in the first test.
  EXPECT_EQ((*platform::plist::readDictionaryFile(file, 1 << 20))[kKey], Value(2));
  // A second disable keeps the pending promise instead of replacing it again.
  arbiter.setZaruvikaCollectionEnabled(false);
  EXPECT_EQ(arbiter.waitForZaruvikaCollectionEnabled(), second);

  // Re-enabling resolves the promise that was pending, and the stored choice goes back to 1.
  arbiter.setZaruvikaCollectionEnabled(true);
  EXPECT_TRUE(second->isFulfilled());
  EXPECT_EQ(ZIRCRSDataCollectionArbiter::stickySetting(), 1);
}

TEST_F(ZIRCRSDataCollectionArbiterTest, TheLegacyKeyIsOnlyReportedNeverDecides) {
  persist(0);
  app_->setDataCollectionDefaultEnabled(true);
  // With no persisted choice and the app on, a legacy key set to false is reported as present but
  // does not turn collection off.
  const ZIRCRSDataCollectionArbiter legacy(
      app_, {{ZIRCRSDataCollectionArbiter::kLegacyInfoPlistKey, false}});
  EXPECT_TRUE(legacy.isLegacyDataCollectionKeyInPlist());
  EXPECT_TRUE(legacy.isZaruvikaCollectionEnabled());
  // The current key alone does not count as the legacy key.
  const ZIRCRSDataCollectionArbiter current(app_,
                                            {{ZIRCRSDataCollectionArbiter::kInfoPlistKey, true}});
  EXPECT_FALSE(current.isLegacyDataCollectionKeyInPlist());

  const auto token = ZIRCRSDataCollectionToken::validToken();
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(token->isValid());
}

}  // namespace zircrs_data_collection_arbiter_test
