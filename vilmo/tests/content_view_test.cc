/*
 * Tests for ContentView, the root view that picks its first screen from the stored
 * "defaultStepType", keeps the rename and reorganize state, and runs the settings screen. Opening
 * settings remembers the current step and settings in temp copies; cancelling restores them and
 * saving keeps the edits. Setters write through to the defaults straight away. Switching modes
 * resets state: the switch to reorganize waits for a turn of the main queue, and the switch to
 * rename happens at once. The tests also check analytics events against the catalogue, change
 * observers, screen bindings that share the root's state, and screen actions that forward to the
 * root.
 */
#include "vilmo/ContentView/ContentView.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "platform/user_defaults.h"
#include "tests/support/main_queue.h"
#include "vilmo/UsageEvents.h"
#include "vilmo/tests/content_view_test_support.h"

namespace {

using Path = std::filesystem::path;

using vilmo_test::defaults;

// Each case gets the shared fixture: a temporary home, the test bundle, a configured SDK, and
// sink_ recording every analytics event.
class ContentViewTest : public vilmo_test::AppEnvironmentTest {};

// Every stored value in the table matches (stored + 1) * 1000 + 1, held at the int64 limits. For
// example 1 gives 2001 and -1 gives 1, max + 1 stays at max, and min / 999 falls below min and is
// held there. The string "1" is read like the number 1.
TEST_F(ContentViewTest, FirstScreenComesFromTheStoredFlow) {
  struct Case {
    std::optional<platform::Value> stored;
    std::int64_t step;
  } cases[] = {
      {std::nullopt, 1001},
      {platform::Value(0), 1001},
      {platform::Value(1), 2001},
      {platform::Value("1"), 2001},
      {platform::Value(2), 3001},  // shows "Unknown Step"
      {platform::Value(-1), 1},
      {platform::Value(std::numeric_limits<std::int64_t>::max()),
       std::numeric_limits<std::int64_t>::max()},
      {platform::Value(std::numeric_limits<std::int64_t>::min() / 999),
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    defaults()->setObject("defaultStepType", c.stored);
    auto view = ContentView::create();
    // The stored value's description, or "none", names the failing case.
    EXPECT_EQ(view->currentStep(), c.step) << (c.stored ? c.stored->description() : "none");
    // Before settings are ever opened, the remembered step equals the step taken from the
    // defaults.
    EXPECT_EQ(view->tempCurrentStep(), c.step);
  }
}

// Defaults of a view created with no stored settings in the fresh home.
TEST_F(ContentViewTest, InitialState) {
  auto view = ContentView::create();
  EXPECT_TRUE(view->supportedFiles().empty());
  EXPECT_TRUE(view->unsupportedFileTypes().empty());
  EXPECT_TRUE(view->renameMap().empty());
  EXPECT_EQ(view->renameFormat(), "Content");
  EXPECT_EQ(view->selectedLanguage(), "Default");
  EXPECT_EQ(view->currentStep(), 1001);
  EXPECT_EQ(view->tempCurrentStep(), 1001);
  EXPECT_EQ(view->tempRenameFormat(), "Content");
  EXPECT_EQ(view->tempSelectedLanguage(), "Default");
  EXPECT_TRUE(view->renameResults().empty());
  EXPECT_TRUE(view->isApplyButtonDisabled());
  EXPECT_FALSE(view->isApplyingRename());
  EXPECT_TRUE(view->urlMap().empty());
  EXPECT_FALSE(view->revokedAll());
  EXPECT_EQ(view->selectedFolder(), nullptr);
  EXPECT_EQ(view->aiFolder(), nullptr);
  EXPECT_EQ(view->appliedFolder(), nullptr);
  EXPECT_EQ(view->folderBookmark(), std::nullopt);
  EXPECT_FALSE(view->isProcessing());
  EXPECT_EQ(view->progressValue(), 0.0);
  EXPECT_EQ(view->timer(), nullptr);
  EXPECT_EQ(view->estimatedTotalTime(), 10.0);
  // Creating the view writes nothing.
  EXPECT_FALSE(defaults()->objectForKey("renameFormat"));
  // Only reading happens at creation; the keys stay absent until a setter or a settings action
  // writes them.
  EXPECT_FALSE(defaults()->objectForKey("selectedLanguage"));
}

// Stored strings become the live settings, but the temp copies that cancel restores start from the
// built-in values.
TEST_F(ContentViewTest, StoredSettingsAreReadAtCreation) {
  defaults()->setString("renameFormat", "Owner_Content_Category");
  defaults()->setString("selectedLanguage", "French");
  auto view = ContentView::create();
  EXPECT_EQ(view->renameFormat(), "Owner_Content_Category");
  EXPECT_EQ(view->selectedLanguage(), "French");
  // What settings remember is not read from the defaults.
  EXPECT_EQ(view->tempRenameFormat(), "Content");
  EXPECT_EQ(view->tempSelectedLanguage(), "Default");
}

// Each action that reports itself, from the screen it starts on: the event carries the
// common parameters, "timestamp" and exactly the own parameters the catalogue lists,
// with "screen_name" naming the step before the action.
TEST_F(ContentViewTest, ActionsSendTheirCatalogueEvents) {
  // prepare runs before the sink is cleared, so its own events are not counted; action must then
  // send exactly one event.
  struct Case {
    const char* label;
    std::function<void(ContentView&)> prepare;
    std::function<void(ContentView&)> action;
    const char* event;
    platform::Dictionary own;
  } cases[] = {
      {"settings from the drop screen",
       [](ContentView&) {},
       [](ContentView& v) { v.openSettings(); },
       "settings_start",
       {{"screen_name", "rename_step_1"}}},
      {"settings from the preview",
       [](ContentView& v) { v.setCurrentStep(1002); },
       [](ContentView& v) { v.openSettings(); },
       "settings_start",
       {{"screen_name", "rename_step_2"}}},
      {"settings from the finished screen after an earlier visit",
       [](ContentView& v) {
         // An open and cancel first, so the later event must name the step current at the second
         // open, step 3, and not anything left from the first visit.
         v.openSettings();
         v.cancelSettings();
         v.setCurrentStep(1003);
       },
       [](ContentView& v) { v.openSettings(); },
       "settings_start",
       {{"screen_name", "rename_step_3"}}},
      {"save with the defaults",
       [](ContentView& v) { v.openSettings(); },
       [](ContentView& v) { v.saveSettings(); },
       "settings_apply",
       {{"filename_language", "Default"},
        {"naming_convention", true},
        {"preset_selection", "Content"}}},
      {"save with a preset and a language",
       [](ContentView& v) {
         // Editing after opening from the preview; the saved event reports the edited values, with
         // naming_convention false.
         v.setCurrentStep(1002);
         v.openSettings();
         v.setRenameFormat("Date_Content_Owner");
         v.setSelectedLanguage("German");
       },
       [](ContentView& v) { v.saveSettings(); },
       "settings_apply",
       {{"filename_language", "German"},
        {"naming_convention", false},
        {"preset_selection", "Date_Content_Owner"}}},
      {"save with an empty format",
       [](ContentView& v) {
         // An empty format is saved and reported as an empty string, not replaced by a default.
         v.openSettings();
         v.setRenameFormat("");
       },
       [](ContentView& v) { v.saveSettings(); },
       "settings_apply",
       {{"filename_language", "Default"}, {"naming_convention", false}, {"preset_selection", ""}}},
      {"auto folder",
       [](ContentView&) {},
       [](ContentView& v) { v.switchToReorganize(); },
       "sidebar_auto_folder_click",
       {{"screen_name", "rename_step_1"}}},
      {"file rename",
       [](ContentView& v) { v.setCurrentStep(2001); },
       [](ContentView& v) { v.switchToRename(); },
       "file_rename_entrance_click",
       {{"screen_name", "reorg_step_1"}}},
  };
  // Each case starts from a new view, so no state carries over from earlier cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Earlier cases write through to these keys, so they are removed to let the new view start at
    // Content and Default.
    defaults()->removeObjectForKey("renameFormat");
    defaults()->removeObjectForKey("selectedLanguage");
    auto view = ContentView::create();
    c.prepare(*view);
    sink_->clear();
    c.action(*view);

    auto events = sink_->events();
    // The action must send exactly one event; an extra or missing event stops the case here.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.event);
    const platform::Dictionary& parameters = events[0].parameters;
    // These six keys are the common parameters expected on every event, counting timestamp.
    for (const char* key :
         {"country", "os_version", "app_version", "device_id", "device_type", "timestamp"}) {
      EXPECT_TRUE(parameters.contains(key)) << key;
    }
    // Six common keys plus the own ones, so any extra parameter fails. For example, settings_apply
    // must carry exactly 9.
    EXPECT_EQ(parameters.size(), 6 + c.own.size());
    for (const auto& [key, value] : c.own) {
      EXPECT_EQ(parameters[key], value) << key;
      // The kind is compared as well as the value, so a bool parameter has to stay a bool.
      EXPECT_EQ(parameters[key].type(), value.type()) << key;
    }
    bool listed = false;
    for (const auto& entry : usage_event::catalogue()) {
      // A catalogue entry counts only if both its name and its own-parameter count match the case.
      if (entry.name != std::string(c.event) || entry.ownParameters.size() != c.own.size()) {
        continue;
      }
      listed = true;
      // With equal counts, every listed key found among the case's own keys means the two sets are
      // the same.
      for (const char* key : entry.ownParameters) EXPECT_TRUE(c.own.contains(key)) << key;
    }
    EXPECT_TRUE(listed);
  }
}

// Opening settings sets the step to -1, the settings screen, and keeps the previous step in
// tempCurrentStep.
TEST_F(ContentViewTest, CancelReturnsToTheRememberedStepAndSettings) {
  auto view = ContentView::create();
  view->setCurrentStep(1002);
  view->openSettings();
  EXPECT_EQ(view->currentStep(), -1);
  EXPECT_EQ(view->tempCurrentStep(), 1002);

  view->setRenameFormat("Date_Content_Owner");
  view->setSelectedLanguage("Chinese");
  // Edits reach the defaults before any save.
  EXPECT_EQ(defaults()->stringForKey("renameFormat"), "Date_Content_Owner");
  EXPECT_EQ(defaults()->stringForKey("selectedLanguage"), "Chinese");

  sink_->clear();
  // Cancel restores the remembered step and temp settings, writes them back to the defaults, and
  // sends no event.
  view->cancelSettings();
  EXPECT_EQ(view->currentStep(), 1002);
  EXPECT_EQ(view->renameFormat(), "Content");
  EXPECT_EQ(view->selectedLanguage(), "Default");
  EXPECT_EQ(defaults()->stringForKey("renameFormat"), "Content");
  EXPECT_EQ(defaults()->stringForKey("selectedLanguage"), "Default");
  EXPECT_TRUE(sink_->events().empty());
}

// Saving leaves the remembered step, 1003, current and keeps the edited format both in the view
// and in the defaults.
TEST_F(ContentViewTest, SaveKeepsTheEditedSettings) {
  auto view = ContentView::create();
  view->setCurrentStep(1003);
  view->openSettings();
  view->setRenameFormat("Category_Date_Content");
  view->saveSettings();
  EXPECT_EQ(view->currentStep(), 1003);
  EXPECT_EQ(view->renameFormat(), "Category_Date_Content");
  EXPECT_EQ(defaults()->stringForKey("renameFormat"), "Category_Date_Content");
}

TEST_F(ContentViewTest, SwitchToReorganizeResetsOnTheNextTurnOfTheMainQueue) {
  auto view = ContentView::create();
  view->setSupportedFiles({Path("/tmp/a.pdf")});
  view->setRenameResults({{"a.pdf", "Invoice.pdf", Path("/tmp/a.pdf")}});
  view->setURLMap({{Path("/tmp/a.pdf"), Path("/tmp/Invoice.pdf")}});
  view->setSelectedFolder(vilmo_test::someFolder());
  view->setAiFolder(vilmo_test::someFolder());
  view->setAppliedFolder(vilmo_test::someFolder());
  view->setFolderBookmark(platform::Data::fromString("bookmark"));
  view->setProcessing(true);
  view->setProgressValue(0.4);

  view->switchToReorganize();
  // The mode is stored at once, but the screen still shows step 1001 until the main queue runs the
  // deferred reset.
  EXPECT_EQ(defaults()->integerForKey("defaultStepType"), 1);
  EXPECT_EQ(view->currentStep(), 1001);
  // After the reset the step is 2001, the first reorganize screen.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return view->currentStep() == 2001; }));

  EXPECT_EQ(view->selectedFolder(), nullptr);
  EXPECT_EQ(view->aiFolder(), nullptr);
  EXPECT_EQ(view->appliedFolder(), nullptr);
  EXPECT_EQ(view->folderBookmark(), std::nullopt);
  EXPECT_FALSE(view->isProcessing());
  // The reset clears the folders, bookmark and processing flag but keeps the progress value and
  // every piece of rename state.
  EXPECT_EQ(view->progressValue(), 0.4);
  EXPECT_EQ(view->supportedFiles().size(), 1u);
  EXPECT_EQ(view->renameResults().size(), 1u);
  EXPECT_EQ(view->urlMap().size(), 1u);

  // The next launch opens the reorganise flow.
  EXPECT_EQ(ContentView::create()->currentStep(), 2001);
}

// switchToRename resets straight away, without pumping the queue.
TEST_F(ContentViewTest, SwitchToRenameResetsAtOnceButKeepsRefusedTypes) {
  auto view = ContentView::create();
  view->setSupportedFiles({Path("/tmp/a.pdf")});
  view->setUnsupportedFileTypes({"xyz"});
  view->setRenameMap({{Path("/tmp/a.pdf"), "x"}});
  view->setRenameResults({{"a.pdf", "Invoice.pdf", Path("/tmp/a.pdf")}});
  view->setApplyButtonDisabled(false);
  view->setApplyingRename(true);
  view->setURLMap({{Path("/tmp/a.pdf"), Path("/tmp/Invoice.pdf")}});
  view->setRevokedAll(true);
  view->setCurrentStep(2001);

  view->switchToRename();
  EXPECT_EQ(view->currentStep(), 1001);
  EXPECT_TRUE(view->supportedFiles().empty());
  EXPECT_TRUE(view->renameMap().empty());
  EXPECT_TRUE(view->renameResults().empty());
  EXPECT_FALSE(view->isApplyingRename());
  EXPECT_TRUE(view->urlMap().empty());
  EXPECT_FALSE(view->revokedAll());
  // Refused types and the apply-button flag come through the switch unchanged, while the other
  // rename state is cleared.
  EXPECT_EQ(view->unsupportedFileTypes(), std::vector<std::string>{"xyz"});
  EXPECT_FALSE(view->isApplyButtonDisabled());
  // Storing 0 makes the next launch open step 1001.
  EXPECT_EQ(defaults()->integerForKey("defaultStepType"), 0);
}

// The deferred reorganize reset leaves rename files alone; only switchToRename clears them.
TEST_F(ContentViewTest, RenameStateSurvivesATripToReorganizeUntilSwitchingBack) {
  auto view = ContentView::create();
  view->setSupportedFiles({Path("/tmp/a.pdf"), Path("/tmp/b.png")});
  view->switchToReorganize();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return view->currentStep() == 2001; }));
  EXPECT_EQ(view->supportedFiles().size(), 2u);
  view->switchToRename();
  EXPECT_TRUE(view->supportedFiles().empty());
}

// The second observer removes the first while being notified; the first has already run for that
// change, so each counts one.
TEST_F(ContentViewTest, ObserversAreToldOfEveryChangeUntilRemoved) {
  auto view = ContentView::create();
  int first = 0;
  int second = 0;
  auto firstID = view->addChangeObserver([&] { ++first; });
  ContentView::ObserverID secondID = 0;
  secondID = view->addChangeObserver([&] {
    ++second;
    view->removeChangeObserver(firstID);
  });
  view->setProgressValue(0.5);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // From the next change on, only the second observer is told.
  view->setProgressValue(0.6);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // After this removal neither counter moves, whatever changes follow.
  view->removeChangeObserver(secondID);
  // Settings that do not change tell no one.
  view->setRenameFormat(view->renameFormat());
  view->setProgressValue(0.7);
  EXPECT_EQ(second, 2);
}

// Screen structs hold bindings to the root's state, so setting through them changes the view, and
// setters still write through to the defaults.
TEST_F(ContentViewTest, ScreensWorkOnTheStateItselfNotACopy) {
  auto view = ContentView::create();
  Rename1View drop = view->rename1View();
  drop.supportedFiles.set({Path("/tmp/a.pdf")});
  EXPECT_EQ(view->supportedFiles().size(), 1u);
  // A change made later is seen through a binding taken before it.
  view->setUnsupportedFileTypes({"xyz"});
  // The binding reads the root's value at get time, not a copy taken when the screen was built.
  EXPECT_EQ(drop.unsupportedFileTypes.get(), std::vector<std::string>{"xyz"});

  SettingsView settings = view->settingsView();
  settings.selectedLanguage.set("English");
  EXPECT_EQ(view->selectedLanguage(), "English");
  EXPECT_EQ(defaults()->stringForKey("selectedLanguage"), "English");

  Reorg1View reorg = view->reorg1View();
  reorg.isProcessing.set(true);
  reorg.progressValue.set(0.25);
  reorg.folderBookmark.set(platform::Data::fromString("b"));
  EXPECT_TRUE(view->isProcessing());
  EXPECT_EQ(view->progressValue(), 0.25);
  EXPECT_TRUE(view->folderBookmark());

  view->setAiFolder(vilmo_test::someFolder());
  EXPECT_NE(view->reorg2View().aiFolder.get(), nullptr);
  view->setAppliedFolder(vilmo_test::someFolder());
  EXPECT_NE(view->reorg3View().appliedFolder.get(), nullptr);

  view->setApplyButtonDisabled(false);
  // The rename screens read these two flags straight from the view's current state.
  EXPECT_FALSE(view->rename2View().isApplyButtonDisabled);
  view->setRevokedAll(true);
  EXPECT_TRUE(view->rename3View().revokedAll);
}

// Screen actions call the root's actions: setupAction opens settings, revokeSettingsAction cancels
// and applySettingsAction saves.
TEST_F(ContentViewTest, ScreenActionsAreTheRootViewsActions) {
  auto view = ContentView::create();
  view->rename1View().setupAction();
  EXPECT_EQ(view->currentStep(), -1);
  view->settingsView().revokeSettingsAction();
  EXPECT_EQ(view->currentStep(), 1001);

  view->setCurrentStep(1002);
  view->rename2View().setupAction();
  view->settingsView().applySettingsAction();
  EXPECT_EQ(view->currentStep(), 1002);
  view->setCurrentStep(1003);
  view->rename3View().setupAction();
  EXPECT_EQ(view->tempCurrentStep(), 1003);
  // Three opens and one save; the cancel adds nothing, which matches cancelSettings sending no
  // event.
  EXPECT_EQ(sink_->names(), (std::vector<std::string>{"settings_start", "settings_start",
                                                      "settings_apply", "settings_start"}));

  view->setCurrentStep(1001);
  // The switch from the drop screen is deferred like switchToReorganize, so the queue must be
  // pumped.
  view->rename1View().switchMode();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return view->currentStep() == 2001; }));
  // The way back is immediate, like switchToRename.
  view->reorg1View().switchMode();
  EXPECT_EQ(view->currentStep(), 1001);
}

// A reset still queued when the view is destroyed must neither keep the view alive nor touch it
// once it is gone.
TEST_F(ContentViewTest, ADeferredResetOutlivingTheViewDoesNothing) {
  auto view = ContentView::create();
  view->switchToReorganize();
  std::weak_ptr<ContentView> weak = view;
  view.reset();
  // The queued reset does not hold a strong reference, so dropping the last shared_ptr destroys
  // the view.
  EXPECT_TRUE(weak.expired());
  bool ran = false;
  // Pumping until this marker block runs gives the main queue a turn with the view already
  // destroyed.
  platform::Queue::main()->async([&] { ran = true; });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return ran; }));
}

}  // namespace
