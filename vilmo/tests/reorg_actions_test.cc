/*
 * Exercises the reorganize flow of ContentView end to end against a fake naming service, a manual
 * clock and a hand-pumped main queue. Each test drops a folder laid out on disk, presses Next, and
 * steps the clock so the progress timer ticks. It then holds or releases the service's answer and
 * checks the progress bar, the current step, the trees, the printed console and the analytics
 * events. Tests must pump the main queue after each clock step or service release, because the
 * view's updates arrive there.
 */
#include "vilmo/reorg/ReorgActions.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "tests/support/fake_naming_service.h"
#include "tests/support/main_queue.h"
#include "vilmo/ContentView/ContentView.h"
#include "vilmo/reorg/ReorgRequest.h"
#include "vilmo/reorg/VirtualFolder.h"
#include "vilmo/tests/content_view_test_support.h"
#include "vilmo/tests/printed_output.h"
#include "vilmo/tests/reorg_fixtures.h"

namespace {

using Path = std::filesystem::path;
using testing_support::FakeNamingService;
using testing_support::pumpMainQueueUntil;

// A well-formed answer with no folders; tests hold it so they can watch the bar before the answer
// lands.
constexpr char kEmptyAnswer[] = R"({"contents":[],"folderName":"r","type":"folder"})";

// Lines that end a request's printing: its decoded answer, or its failure.
std::size_t endsOfRequests(const std::string& printed) {
  // Counts marks only at the start of a line, so a mark quoted inside another line is not counted
  // twice.
  std::size_t count = 0;
  for (const char* mark : {"FolderResponse(", "Request failed"}) {
    for (auto at = printed.find(mark); at != std::string::npos; at = printed.find(mark, at + 1)) {
      // The at == 0 test keeps printed[at - 1] from reading before the start of the string when a
      // mark opens the output.
      if (at == 0 || printed[at - 1] == '\n') ++count;
    }
  }
  return count;
}

// Runs everything already on the main queue, and what that puts there in turn.
::testing::AssertionResult drainMainQueue() {
  // Shared so the flag outlives this frame if the block is still queued when the pump gives up.
  auto done = std::make_shared<bool>(false);
  // The queue runs blocks in order, so once this marker has run, every block queued before it has
  // run too.
  platform::Queue::main()->async([done] { *done = true; });
  return pumpMainQueueUntil([done] { return *done; });
}

class ReorgActionsTest : public vilmo_test::AppEnvironmentTest {
 protected:
  void SetUp() override {
    AppEnvironmentTest::SetUp();
    // Points the app at the fake service for the whole test; TearDown removes it so later tests do
    // not reach a stopped server.
    setenv("VILMO_NAMING_SERVICE_URL", service_.baseURL().c_str(), 1);
    view_ = ContentView::create();
    // Every test starts on the drop screen, where Next starts a run.
    view_->setCurrentStep(step::kReorgDrop);
  }
  void TearDown() override {
    unsetenv("VILMO_NAMING_SERVICE_URL");
    AppEnvironmentTest::TearDown();
  }

  // Lays the folder out, drops it (as the drop screen stores it) and clears the events.
  std::shared_ptr<VirtualFolder> drop(const std::vector<std::string>& entries) {
    reorg_fixtures::makeTree(folder_, entries);
    std::shared_ptr<VirtualFolder> scanned = scanFolder(folder_);
    view_->setSelectedFolder(scanned);
    // A non-empty bookmark, so the reset tests can see it cleared.
    view_->setFolderBookmark(platform::Data::fromString("bookmark"));
    // Scanning and selecting may log events; clearing here leaves only what the test itself
    // triggers.
    sink_->clear();
    return scanned;
  }
  void next() { view_->reorg1View().nextAction(); }
  ::testing::AssertionResult previewShown() {
    // Waits for the answer to reach the main queue and switch to the preview step, rather than
    // checking once.
    return pumpMainQueueUntil([&] { return view_->currentStep() == step::kReorgPreview; });
  }

  // The cases of a table reach these.
 public:
  testing_support::ManualClockScope clock_;
  FakeNamingService service_;
  // home_ comes from the base fixture, so each test gets its own Docs folder.
  Path folder_ = home_.path() / "Docs";
  std::shared_ptr<ContentView> view_;
};

TEST_F(ReorgActionsTest, ProgressClimbsByTheEstimateStopsAtTheCeilingAndClosesAfterTheAnswer) {
  drop({"a.txt", "b.txt"});
  // Held answers wait until release(), so the timer can be ticked while the request is in flight.
  service_.holdReorg(FakeNamingService::json(kEmptyAnswer));
  testing::internal::CaptureStdout();
  next();
  expectEvent("organize_start", {{"screen_name", "reorg_step_1"}});
  EXPECT_TRUE(view_->isProcessing());
  // Two files give a 10 second estimate.
  EXPECT_EQ(view_->estimatedTotalTime(), 10.0);
  EXPECT_EQ(view_->progressValue(), 0.0);
  ASSERT_TRUE(view_->timer());

  clock_.advance(0.1);
  ASSERT_TRUE(pumpMainQueueUntil([&] { return view_->progressValue() > 0; }));
  // Each 0.1 s tick adds tick/estimate: 0.1 / 10 = 0.01.
  EXPECT_DOUBLE_EQ(view_->progressValue(), 0.01);
  for (int tick = 0; tick < 100; ++tick) {
    clock_.advance(0.1);
    ASSERT_TRUE(drainMainQueue());
  }
  // Another 100 ticks would reach 1.01 unchecked, but the bar stops at the 0.9 ceiling until the
  // answer arrives.
  EXPECT_DOUBLE_EQ(view_->progressValue(), 0.9);

  ASSERT_TRUE(service_.waitForRequests(1));
  service_.release();
  ASSERT_TRUE(previewShown());
  testing::internal::GetCapturedStdout();
  // The answer jumps the bar to 1.0 and stops the timer, yet the panel stays open.
  EXPECT_EQ(view_->progressValue(), 1.0);
  EXPECT_FALSE(view_->timer());
  EXPECT_TRUE(view_->isProcessing());
  // The panel closes 0.5 s after the answer: at 0.4 s it is still processing, and the next 0.1 s
  // closes it.
  clock_.advance(0.4);
  ASSERT_TRUE(drainMainQueue());
  EXPECT_TRUE(view_->isProcessing());
  clock_.advance(0.1);
  ASSERT_TRUE(pumpMainQueueUntil([&] { return !view_->isProcessing(); }));
  EXPECT_EQ(view_->progressValue(), 1.0);
}

TEST_F(ReorgActionsTest, AnEmptyFolderSendsNothingAndItsFirstTickReachesTheCeiling) {
  drop({});
  service_.holdReorg(FakeNamingService::json(kEmptyAnswer));
  testing::internal::CaptureStdout();
  next();
  // With no files the estimate is zero, so the first tick takes the bar straight to the 0.9
  // ceiling.
  EXPECT_EQ(view_->estimatedTotalTime(), 0.0);
  clock_.advance(0.1);
  ASSERT_TRUE(pumpMainQueueUntil([&] { return view_->progressValue() > 0; }));
  EXPECT_EQ(view_->progressValue(), 0.9);
  ASSERT_TRUE(service_.waitForRequests(1));
  // An empty folder still sends a request, with an empty JSON array as its body.
  EXPECT_EQ(service_.requests()[0].body, "[]");
  service_.release();
  ASSERT_TRUE(previewShown());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(view_->aiFolder()->subFolders().empty());
  // folder_created counts the folders in the proposed tree, zero here.
  expectEvent("organize_pending_end",
              {{"screen_name", "reorg_step_1"}, {"folder_created", std::int64_t{0}}});
}

TEST_F(ReorgActionsTest, AnAnswerBecomesThePreviewWithOthersAndItsFolderCount) {
  // Only x.pdf is placed by the answer; Invoices/Old/y.pdf, top.txt and the empty Photos/ are left
  // to the others folder.
  drop({"Invoices/x.pdf", "Invoices/Old/y.pdf", "top.txt", "Photos/"});
  // The sourcePath carries a leading and trailing slash, yet the test expects x.pdf to end up
  // under Docs/Bills.
  service_.scriptReorg(FakeNamingService::json(
      R"({"contents":[{"type":"folder","folderName":"Docs","contents":[)"
      R"({"type":"folder","folderName":"Bills","contents":[)"
      R"({"type":"file","sourcePath":"/Invoices/x.pdf/","newPath":"Docs/Bills/x.pdf"}]}]}],)"
      R"("folderName":"r","type":"folder"})"));
  testing::internal::CaptureStdout();
  next();
  ASSERT_TRUE(previewShown());
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("success\n"), std::string::npos);

  const std::shared_ptr<VirtualFolder> tree = view_->aiFolder();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->subFolders().size(), 2u);
  EXPECT_EQ(tree->subFolders()[0]->name(), "Docs");
  EXPECT_EQ(tree->subFolders()[0]->subFolders()[0]->files()[0]->relativePath(), "Docs/Bills/x.pdf");
  // Files the answer did not place go into a folder named others, appended after the answer's
  // folders.
  EXPECT_EQ(tree->subFolders()[1]->name(), "others");
  // Docs, Docs/Bills, others, others/Invoices, others/Invoices/Old.
  expectEvent("organize_pending_end",
              {{"screen_name", "reorg_step_1"}, {"folder_created", std::int64_t{5}}});
  // The preview leaves the selected folder's root pointing at the dropped folder on disk.
  EXPECT_EQ(view_->selectedFolder()->rootURL(), folder_);
}

TEST_F(ReorgActionsTest, AFailureClosesThePanelAtOnceAndKeepsTheFolderAndTheBar) {
  const auto scanned = drop({"a.txt"});
  service_.holdReorg(FakeNamingService::json("busy", 503), 1);
  testing::internal::CaptureStdout();
  next();
  const auto firstTimer = view_->timer();
  for (int tick = 0; tick < 3; ++tick) {
    clock_.advance(0.1);
    ASSERT_TRUE(drainMainQueue());
  }
  // Three 0.1 s ticks reach 0.06, so each tick adds 0.02 for this one-file folder.
  EXPECT_DOUBLE_EQ(view_->progressValue(), 0.06);
  const double shown = view_->progressValue();
  ASSERT_TRUE(service_.waitForRequests(1));
  service_.release();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return !view_->isProcessing(); }));
  // The body ["a.txt"] is 9 bytes, printed before the status and body of the failed answer.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "9 bytes\nRequest failed with status code: 503\nResponse body: busy\n");
  // A failure closes the panel with no 0.5 s delay and leaves the bar where it stood.
  EXPECT_EQ(view_->progressValue(), shown);
  EXPECT_EQ(view_->currentStep(), step::kReorgDrop);
  EXPECT_EQ(view_->selectedFolder(), scanned);
  EXPECT_FALSE(view_->timer());
  // The first run's timer is cancelled, not just dropped, so it cannot tick the bar again.
  EXPECT_TRUE(firstTimer->isCancelled());

  // Next again: one timer, the same paths, and this time the rule tree.
  testing::internal::CaptureStdout();
  next();
  ASSERT_TRUE(view_->timer());
  // The second Next makes a fresh timer rather than reusing the cancelled one.
  EXPECT_NE(view_->timer(), firstTimer);
  ASSERT_TRUE(previewShown());
  testing::internal::GetCapturedStdout();
  // Both runs send the same list of paths.
  EXPECT_EQ(service_.reorgBodies(), (std::vector<std::vector<std::string>>{{"a.txt"}, {"a.txt"}}));
}

// A 200 answer that does not decode: no preview and no event, yet the bar completes and the
// panel closes half a second later, leaving the user on the drop screen with the folder.
TEST_F(ReorgActionsTest, AnAnswerThatDoesNotDecodeCompletesTheBarOnTheDropScreen) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"not JSON", "<html>"},
      {"contents missing", R"({"folderName":"r","type":"folder"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scanned = drop({"a.txt"});
    // Each case starts again from the drop screen, since the previous case leaves the panel state
    // behind.
    view_->setCurrentStep(step::kReorgDrop);
    service_.scriptReorg(FakeNamingService::json(c.body), 1);
    testing::internal::CaptureStdout();
    next();
    // Stdout is read back before asserting, so a failed wait does not leave the capture running
    // into the next case.
    const bool completed = pumpMainQueueUntil([&] { return view_->progressValue() == 1.0; });
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(completed);
    // rfind with position 0 is a prefix test: the console must begin with the size line and
    // success.
    EXPECT_EQ(console.rfind("9 bytes\nsuccess\n", 0), 0u) << console;
    EXPECT_NE(console.find("\nFailed to decode JSON response: "), std::string::npos) << console;
    EXPECT_EQ(view_->currentStep(), step::kReorgDrop);
    EXPECT_FALSE(view_->aiFolder());
    EXPECT_EQ(view_->selectedFolder(), scanned);
    EXPECT_FALSE(view_->timer());
    EXPECT_TRUE(view_->isProcessing());
    // A decode failure sends no organize_pending_end, so only the start event is logged.
    EXPECT_EQ(sink_->names(), std::vector<std::string>{"organize_start"});
    // The panel still closes 0.5 s after the bar completes, as with a good answer.
    clock_.advance(0.5);
    ASSERT_TRUE(pumpMainQueueUntil([&] { return !view_->isProcessing(); }));
    EXPECT_EQ(view_->currentStep(), step::kReorgDrop);
  }
}

TEST_F(ReorgActionsTest, RetryGoesBackToTheDropScreenAndSendsTheSameFolderAgain) {
  drop({"a.txt", "b/c.md"});
  testing::internal::CaptureStdout();
  next();
  ASSERT_TRUE(previewShown());
  // Closes the first run's panel before Retry, so the retry starts from a finished state.
  clock_.advance(0.5);
  ASSERT_TRUE(pumpMainQueueUntil([&] { return !view_->isProcessing(); }));

  service_.holdReorg(FakeNamingService::json(kEmptyAnswer));
  view_->reorg2View().retryAction();
  expectEvent("reorganize_click", {{"screen_name", "reorg_step_2"}});
  // Retry clears the preview tree and returns to the drop screen, where it starts a new run.
  ASSERT_TRUE(pumpMainQueueUntil([&] { return view_->currentStep() == step::kReorgDrop; }));
  EXPECT_FALSE(view_->aiFolder());
  EXPECT_TRUE(view_->isProcessing());
  expectEvent("organize_start", {{"screen_name", "reorg_step_1"}});
  ASSERT_TRUE(service_.waitForRequests(2));
  const auto bodies = service_.reorgBodies();
  // The retried request sends exactly the body of the first one.
  EXPECT_EQ(bodies[0], bodies[1]);
  service_.release();
  ASSERT_TRUE(previewShown());
  testing::internal::GetCapturedStdout();

  // The finished screen's Retry is the same action, sent from its own screen.
  view_->setCurrentStep(step::kReorgFinished);
  testing::internal::CaptureStdout();
  view_->reorg3View().retryAction();
  expectEvent("reorganize_click", {{"screen_name", "reorg_step_3"}});
  // The && skips the later waits once one fails, and stdout is read back before the assertion for
  // the same reason as above.
  const bool answered =
      pumpMainQueueUntil([&] { return view_->currentStep() == step::kReorgDrop; }) &&
      service_.waitForRequests(3) && previewShown();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answered);
  EXPECT_EQ(service_.reorgBodies()[2], bodies[0]);
}

TEST_F(ReorgActionsTest, ReselectCancelAndStartOverClearTheirState) {
  struct Case {
    const char* name;
    std::int64_t step;
    std::function<void(ContentView&)> press;
    const char* event;  // nullptr: none
    bool keepsFolder;
  } cases[] = {
      {"reselect", step::kReorgDrop, [](ContentView& v) { v.reorg1View().clearAction(); },
       "drop_folder_reselect", false},
      {"cancel", step::kReorgDrop, [](ContentView& v) { v.reorg1View().cancelReorg(); }, nullptr,
       true},
      {"back", step::kReorgPreview, [](ContentView& v) { v.reorg2View().cancelReorg(); }, nullptr,
       true},
      {"start over", step::kReorgFinished, [](ContentView& v) { v.reorg3View().restartAction(); },
       "organize_again", false},
  };
  const auto scanned = drop({"a.txt"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_->setCurrentStep(c.step);
    view_->setSelectedFolder(scanned);
    view_->setAiFolder(scanned);
    // Only the finished step has an applied tree to clear.
    view_->setAppliedFolder(c.step == step::kReorgFinished ? scanned : nullptr);
    view_->setFolderBookmark(platform::Data::fromString("bookmark"));
    // Set to a mid value to show that these actions leave the bar alone.
    view_->setProgressValue(0.4);
    sink_->clear();
    c.press(*view_);
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(view_->currentStep(), step::kReorgDrop);
    EXPECT_EQ(view_->selectedFolder() == scanned, c.keepsFolder);
    EXPECT_FALSE(view_->folderBookmark());
    EXPECT_FALSE(view_->isProcessing());
    EXPECT_EQ(view_->progressValue(), 0.4);
    // On the drop step the trees are not part of the contract, so they are checked only for the
    // later screens.
    if (c.step != step::kReorgDrop) {
      EXPECT_FALSE(view_->aiFolder());
      EXPECT_FALSE(view_->appliedFolder());
    }
    if (c.event) {
      // The test expects the step minus 2000 to be the screen's number, e.g. reselect on the drop
      // step logs reorg_step_1.
      expectEvent(c.event, {{"screen_name", "reorg_step_" + std::to_string(c.step - 2000)}});
      EXPECT_EQ(sink_->names().size(), 1u);
    } else {
      EXPECT_TRUE(sink_->names().empty());
    }
  }
}

// Each way of leaving a run while its answer is on the way; the answer then changes nothing.
TEST_F(ReorgActionsTest, AnAnswerForARunThatWasLeftIsIgnored) {
  struct Case {
    const char* name;
    std::function<void(ReorgActionsTest&)> leave;
  } cases[] = {
      {"cancel", [](ReorgActionsTest& t) { t.view_->reorg1View().cancelReorg(); }},
      {"reselect", [](ReorgActionsTest& t) { t.view_->reorg1View().clearAction(); }},
      {"a new drop",
       [](ReorgActionsTest& t) { t.view_->setSelectedFolder(scanFolder(t.folder_)); }},
      {"the other flow", [](ReorgActionsTest& t) { t.view_->switchToRename(); }},
  };
  drop({"a.txt"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_->setCurrentStep(step::kReorgDrop);
    // A fresh scan per case gives each run its own tree, so a stale answer can be told from the
    // current one.
    view_->setSelectedFolder(scanFolder(folder_));
    const std::shared_ptr<VirtualFolder> scanned = view_->selectedFolder();
    service_.holdReorg(FakeNamingService::json(kEmptyAnswer), 1);
    // Requests from earlier cases are already counted here, so the wait below counts only this
    // case's.
    const std::size_t sentBefore = service_.requests().size();
    // What is printed, readable while the case runs: a later case that reads the console
    // must not find this one's lines there.
    vilmo_test::PrintedOutput printed;
    next();
    ASSERT_TRUE(view_->timer());
    // The run number of the started request; the stale answer below is delivered under it.
    const std::int64_t run = static_cast<std::int64_t>(view_->reorgRun());
    c.leave(*this);
    ASSERT_TRUE(drainMainQueue());
    const std::int64_t step = view_->currentStep();
    const double progress = view_->progressValue();
    const bool processing = view_->isProcessing();
    // A new drop is told apart by its tree; everything else leaves the run and its timer.
    if (std::string(c.name) != "a new drop") {
      EXPECT_NE(static_cast<std::int64_t>(view_->reorgRun()), run);
      EXPECT_FALSE(view_->timer());
    }

    // The request's own answer, and one delivered straight for the old run.
    const std::size_t sent = service_.requests().size();
    service_.release();
    ASSERT_TRUE(service_.waitForRequests(sent));
    // Delivers a successful outcome for the old run directly, on top of the service's own answer.
    deliverReorganizeOutcome(view_, static_cast<std::uint64_t>(run), scanned,
                             {true, scanFolder(folder_)});
    ASSERT_TRUE(drainMainQueue());
    // One second passes any panel-close delay, so a late close would show up in the checks below.
    clock_.advance(1);
    ASSERT_TRUE(drainMainQueue());
    // Every request the service saw has printed its end before the case goes on.
    ASSERT_TRUE(pumpMainQueueUntil(
        [&] { return endsOfRequests(printed.str()) >= service_.requests().size() - sentBefore; }));
    EXPECT_EQ(view_->currentStep(), step);
    EXPECT_FALSE(view_->aiFolder());
    if (std::string(c.name) != "a new drop") {
      // A new drop may reset the bar, so its progress is not compared.
      EXPECT_EQ(view_->progressValue(), progress);
    }
    EXPECT_EQ(view_->isProcessing(), processing);
    // Cancels whatever is left so the next case starts with no run.
    view_->reorg1View().cancelReorg();
    ASSERT_TRUE(drainMainQueue());
  }
}

TEST_F(ReorgActionsTest, ApplyMovesTheFilesAndShowsTheAppliedTree) {
  // .DS_Store is not in the answer and stays in Invoices, while keep.md, also unplaced, is moved
  // into others.
  drop({"Invoices/x.pdf", "Invoices/.DS_Store", "Old/y.txt", "keep.md"});
  service_.scriptReorg(FakeNamingService::json(
      R"({"contents":[{"type":"folder","folderName":"Bills","contents":[)"
      R"({"type":"file","sourcePath":"Invoices/x.pdf","newPath":"Bills/x.pdf"},)"
      R"({"type":"file","sourcePath":"Old/y.txt","newPath":"Bills/y.txt"}]}],)"
      R"("folderName":"r","type":"folder"})"));
  testing::internal::CaptureStdout();
  next();
  ASSERT_TRUE(previewShown());
  testing::internal::GetCapturedStdout();
  sink_->clear();

  testing::internal::CaptureStdout();
  // Apply prints the applied tree straight away and reaches the finished step through the main
  // queue.
  view_->reorg2View().applyAction();
  const std::string console = testing::internal::GetCapturedStdout();
  expectEvent("organize_apply", {{"screen_name", "reorg_step_2"}});
  EXPECT_NE(console.find("Applied Folder Contents:\nFolder: Bills (Bills)\n"), std::string::npos)
      << console;
  ASSERT_TRUE(pumpMainQueueUntil([&] { return view_->currentStep() == step::kReorgFinished; }));
  ASSERT_TRUE(view_->appliedFolder());
  EXPECT_EQ(view_->appliedFolder()->subFolders()[0]->files().size(), 2u);
  // The listing shows the moved files under Bills, the unplaced file under others, and Invoices
  // kept only for .DS_Store.
  EXPECT_EQ(reorg_fixtures::listTree(folder_),
            (std::vector<std::string>{"Bills/", "Bills/x.pdf", "Bills/y.txt", "Invoices/",
                                      "Invoices/.DS_Store", "others/", "others/keep.md"}));

  // Without a proposed tree only the event is sent.
  view_->setAiFolder(nullptr);
  sink_->clear();
  // With no proposed tree, Apply moves nothing and does not reach the finished step; only the
  // event is logged.
  view_->reorg2View().applyAction();
  ASSERT_TRUE(drainMainQueue());
  EXPECT_EQ(sink_->names(), std::vector<std::string>{"organize_apply"});
}

}  // namespace
