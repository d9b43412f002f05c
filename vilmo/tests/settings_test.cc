/*
 * Tests the settings screen: its model, which ContentView::create() makes and settingsView()
 * returns, and its Qt widget, both checked against the stored defaults. Stored values reach the
 * pickers only when the screen appears, and picks are written back at once. Cancel brings back the
 * format remembered at appearing, and text the settings file cannot hold is dropped. Persistence
 * across a restart runs two disabled tests as child processes in one temporary home: the first
 * saves, the second reads.
 */
#include <optional>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <gtest/gtest.h>

#include "platform/user_defaults.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"
#include "vilmo/ContentView/ContentView.h"
#include "vilmo/ContentView/ContentViewWidget.h"
#include "vilmo/settings/SettingsView.h"
#include "vilmo/settings/SettingsViewWidget.h"
#include "vilmo/tests/content_view_test_support.h"
#include "vilmo/widgets/StyledButton.h"

namespace {

using vilmo_test::defaults;

class SettingsTest : public vilmo_test::AppEnvironmentTest {};

TEST_F(SettingsTest, AppearingShowsTheStoredSettings) {
  // Format and language are stored before the view is made, and nullopt removes the key. For
  // example, an empty stored format appears as "Content" and is written back as "Content", while
  // "Legacy" shows at language row 1.
  struct Case {
    std::optional<std::string> format, language;
    std::string formatAfter;
    std::int64_t languageIndex;
    bool toggle;
    std::optional<std::size_t> preset;
  } cases[] = {
      {std::nullopt, std::nullopt, "Content", 0, false, 0},
      {"", "Legacy", "Content", 1, false, 0},
      {"Date_Content_Owner", "German", "Date_Content_Owner", 5, true, 4},
      // Not offered by the pickers: shown as the first language and no preset, kept as
      // they are until the user picks.
      {"My_Own_Format", "Klingon", "My_Own_Format", 0, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.value_or("none") + " / " + c.language.value_or("none"));
    defaults()->setObject("renameFormat",
                          c.format ? std::optional<platform::Value>(*c.format) : std::nullopt);
    defaults()->setObject("selectedLanguage",
                          c.language ? std::optional<platform::Value>(*c.language) : std::nullopt);
    auto view = ContentView::create();
    view->openSettings();
    SettingsView settings = view->settingsView();
    // Until syncSettingsOnAppear runs, the screen shows its defaults whatever is stored, so these
    // hold for every case.
    EXPECT_FALSE(settings.isNamingConventionEnabled());
    EXPECT_EQ(settings.selectedLanguageIndex(), 0);

    settings.syncSettingsOnAppear();
    EXPECT_EQ(view->renameFormat(), c.formatAfter);
    // An absent format key stays absent after appearing, and only a stored one is rewritten to the
    // shown format.
    EXPECT_EQ(defaults()->stringForKey("renameFormat").value_or("none"),
              c.format ? c.formatAfter : "none");
    EXPECT_EQ(view->selectedLanguage(), c.language.value_or("Default"));
    EXPECT_EQ(settings.selectedLanguageIndex(), c.languageIndex);
    EXPECT_EQ(settings.isNamingConventionEnabled(), c.toggle);
    EXPECT_EQ(settings.presetIndex(), c.preset);
  }
}

// The language lands in the view and the defaults without any save or apply step.
TEST_F(SettingsTest, PickingALanguageStoresItAtOnce) {
  auto view = ContentView::create();
  view->openSettings();
  SettingsView settings = view->settingsView();
  settings.syncSettingsOnAppear();
  settings.setSelectedLanguageIndex(5);  // "Deutsch"
  EXPECT_EQ(view->selectedLanguage(), "German");
  EXPECT_EQ(defaults()->stringForKey("selectedLanguage"), "German");
  // Row 6 is outside the offered languages, so the view keeps "German" instead of taking a new
  // value.
  settings.setSelectedLanguageIndex(6);  // not offered
  EXPECT_EQ(view->selectedLanguage(), "German");
}

// Turning the toggle off does not put the format back to "Content"; preset 2 stays in effect as
// "Content_Date_Category".
TEST_F(SettingsTest, TurningTheToggleOffKeepsThePreset) {
  auto view = ContentView::create();
  view->openSettings();
  SettingsView settings = view->settingsView();
  settings.setNamingConventionEnabled(true);
  settings.selectPreset(2);
  settings.setNamingConventionEnabled(false);
  EXPECT_EQ(view->renameFormat(), "Content_Date_Category");
}

TEST_F(SettingsTest, CancelBringsBackAndStoresTheRememberedFormat) {
  auto view = ContentView::create();
  view->openSettings();
  SettingsView settings = view->settingsView();
  settings.syncSettingsOnAppear();
  settings.setNamingConventionEnabled(true);
  settings.selectPreset(4);
  EXPECT_EQ(defaults()->stringForKey("renameFormat"), "Date_Content_Owner");
  // Cancel brings back the format remembered when the screen appeared, writes it to the defaults
  // and moves the view to step 1001.
  settings.revokeSettingsAction();
  EXPECT_EQ(view->renameFormat(), "Content");
  EXPECT_EQ(defaults()->stringForKey("renameFormat"), "Content");
  EXPECT_EQ(view->currentStep(), 1001);
}

TEST_F(SettingsTest, TextTheSettingsFileCannotHoldLeavesTheStoredValue) {
  auto view = ContentView::create();
  view->setRenameFormat("Content_Date");
  view->storeSettings();
  // The first string is built with an explicit length of 8 so the embedded NUL is kept. The second
  // ends in a UTF-8 lead byte with no continuation byte. Neither may replace "Content_Date" in the
  // defaults.
  for (const std::string& unstorable : {std::string("Con\0tent", 8), std::string("caf\xc3")}) {
    view->setRenameFormat(unstorable);
    view->storeSettings();
    EXPECT_EQ(defaults()->stringForKey("renameFormat"), "Content_Date");
  }
  // The settings file still takes what comes later.
  view->setRenameFormat("Date");
  view->storeSettings();
  EXPECT_EQ(defaults()->stringForKey("renameFormat"), "Date");
}

// Run in child processes that share the parent's home: each is a restart of the program.
void startRun() {
  platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
  VEVEza::configure();
}

// The DISABLED_ prefix keeps this out of ordinary runs, and SettingsRestartTest starts it by name.
// Language row 4 and preset 1 are what the second run reads back as "French" and
// "Content_Owner_Date".
TEST(SettingsRunTest, DISABLED_SaveSettingsInTheFirstRun) {
  startRun();
  auto view = ContentView::create();
  view->openSettings();
  SettingsView settings = view->settingsView();
  settings.syncSettingsOnAppear();
  settings.setSelectedLanguageIndex(4);
  settings.setNamingConventionEnabled(true);
  settings.selectPreset(1);
  settings.applySettingsAction();
}

TEST(SettingsRunTest, DISABLED_SettingsAreThereInTheSecondRun) {
  startRun();
  auto view = ContentView::create();
  EXPECT_EQ(view->renameFormat(), "Content_Owner_Date");
  EXPECT_EQ(view->selectedLanguage(), "French");
}

// The home is made before either child starts, so both use it. The first child must pass, or the
// second would find nothing to read.
TEST(SettingsRestartTest, SettingsPersistAcrossARestart) {
  testing_support::TemporaryHome home;
  auto first =
      testing_support::runTestInChildProcess("SettingsRunTest.DISABLED_SaveSettingsInTheFirstRun");
  ASSERT_TRUE(first.passed()) << first.output;
  auto second = testing_support::runTestInChildProcess(
      "SettingsRunTest.DISABLED_SettingsAreThereInTheSecondRun");
  EXPECT_TRUE(second.passed()) << second.output;
}

class SettingsWidgetTest : public vilmo_test::WidgetTest {};

// The stored "Chinese" shows in the picker as "中文". The preset picker stays hidden until the
// toggle is on, and then starts at "Content".
TEST_F(SettingsWidgetTest, TheScreenEditsTheSettings) {
  defaults()->setString("selectedLanguage", "Chinese");
  auto view = ContentView::create();
  view->setCurrentStep(1002);
  ContentViewWidget window(view);
  window.show();
  view->openSettings();

  auto* screen = qobject_cast<SettingsViewWidget*>(window.currentScreen());
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->languagePicker()->currentText(), "中文");
  EXPECT_FALSE(screen->namingConventionToggle()->isChecked());
  EXPECT_TRUE(screen->presetPicker()->isHidden());

  screen->languagePicker()->setCurrentIndex(5);
  EXPECT_EQ(view->selectedLanguage(), "German");
  screen->namingConventionToggle()->setChecked(true);
  EXPECT_FALSE(screen->presetPicker()->isHidden());
  EXPECT_EQ(screen->presetPicker()->currentText(), "Content");
  screen->presetPicker()->setCurrentIndex(4);
  EXPECT_EQ(view->renameFormat(), "Date_Content_Owner");
  EXPECT_EQ(defaults()->stringForKey("renameFormat"), "Date_Content_Owner");

  // Cleared so that only the events of the save click are compared.
  sink_->clear();
  screen->saveButton()->click();
  // Saving leaves the view on the step it was on, 1002 here.
  EXPECT_EQ(view->currentStep(), 1002);
  EXPECT_EQ(sink_->names(), std::vector<std::string>{"settings_apply"});
  EXPECT_EQ(view->renameFormat(), "Date_Content_Owner");
}

TEST_F(SettingsWidgetTest, CancelButtonRestores) {
  auto view = ContentView::create();
  ContentViewWidget window(view);
  window.show();
  view->openSettings();
  auto* screen = qobject_cast<SettingsViewWidget*>(window.currentScreen());
  ASSERT_NE(screen, nullptr);
  screen->languagePicker()->setCurrentIndex(2);
  ASSERT_EQ(view->selectedLanguage(), "English");
  screen->cancelButton()->click();
  EXPECT_EQ(view->currentStep(), 1001);
  // Cancel also writes the restored "Default" language to the defaults, replacing the picked
  // "English".
  EXPECT_EQ(view->selectedLanguage(), "Default");
  EXPECT_EQ(defaults()->stringForKey("selectedLanguage"), "Default");
}

TEST_F(SettingsWidgetTest, WindowLoadsSettingsWhenShownAndStoresThemWhenHidden) {
  auto view = ContentView::create();
  // Changed behind the view's back after it was made: appearing reads them again.
  defaults()->setString("renameFormat", "Owner_Content_Category");
  {
    // Making the window loads nothing: the view still has the format it was created with.
    ContentViewWidget window(view);
    EXPECT_EQ(view->renameFormat(), "Content");
    window.show();
    EXPECT_EQ(view->renameFormat(), "Owner_Content_Category");

    defaults()->removeObjectForKey("renameFormat");
    // Hiding writes the view's values back, which restores the key removed just before.
    window.hide();
    EXPECT_EQ(defaults()->stringForKey("renameFormat"), "Owner_Content_Category");
    window.show();
    // The key removed here comes back only because the window's destruction stores the view's
    // values again.
    defaults()->removeObjectForKey("selectedLanguage");
  }
  // Going away stores them too.
  EXPECT_EQ(defaults()->stringForKey("selectedLanguage"), "Default");
}

}  // namespace
