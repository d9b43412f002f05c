/*
 * Drives the rename flow from end to end: dropping files, asking a fake naming service for a name
 * per row, applying the names on disk, and revoking them. It also checks the path-text helpers
 * against std::filesystem::path. Each fixture test works through ContentView's screen actions.
 * Work done off the main thread is awaited with pumpMainQueueUntil, and every check comes after
 * the wait it depends on. The lower-level walk, renameFiles, is called directly to pin down its
 * exact printed lines, its suffix choices and its returned map. Handlers such as storeRenameResult
 * and finishBatchRename are called directly for orderings that timing cannot arrange.
 */
#include "vilmo/rename/RenameActions.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/run_loop.h"
#include "tests/support/fake_naming_service.h"
#include "tests/support/main_queue.h"
#include "vilmo/ContentView/ContentView.h"
#include "vilmo/rename/PathText.h"
#include "vilmo/rename/RenameRequest.h"
#include "vilmo/tests/content_view_test_support.h"
#include "vilmo/tests/printed_output.h"
#include "vilmo/tests/rename_fixtures.h"
#include "vilmo/tests/reorg_fixtures.h"

namespace {

using Path = std::filesystem::path;
using reorg_fixtures::contentsOf;
using testing_support::FakeNamingService;
using testing_support::pumpMainQueueUntil;

// The two lines the walk prints for one successful move. Expected output is built from these, so
// any change to the wording must be made here too.
std::string movedLines(const Path& from, const Path& to) {
  return "Renaming file from " + from.string() + " to " + to.string() +
         "\nSuccessfully renamed file to " + to.string() + "\n";
}

// What a failed move of a file that is not there says.
std::string missingFileDescription(const Path& from, const Path& to) {
  // Gets the platform's own error text by trying the same move on a path that does not exist. The
  // expected output then matches whatever message the platform gives. If the move somehow
  // succeeds, the EXPECT fails and the text is empty.
  platform::ErrorPtr error;
  EXPECT_FALSE(platform::moveItem(from, to, &error));
  return error ? error->localizedDescription() : "";
}

using vilmo_test::PrintedOutput;

// Each case gets a fresh home from the base fixture, a "files" folder inside it and a new
// ContentView. It also gets environment variables pointing the app at the in-process fake service.
class RenameActionsTest : public vilmo_test::AppEnvironmentTest {
 protected:
  // The base SetUp runs first because folder_ lies inside the home it prepares. The view is
  // created last, after the environment is set.
  void SetUp() override {
    AppEnvironmentTest::SetUp();
    // The final argument 1 overwrites any value already set. The service URL is then always this
    // case's fake service.
    setenv("VILMO_NAMING_SERVICE_URL", service_.baseURL().c_str(), 1);
    // The first case's check that every request body says "language": "German" rests on this
    // German locale.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    ASSERT_TRUE(platform::createDirectory(folder_, true));
    view_ = ContentView::create();
  }
  // The variables are unset before the base teardown, so no later case inherits this case's
  // service URL or locale.
  void TearDown() override {
    unsetenv("VILMO_NAMING_SERVICE_URL");
    unsetenv("LC_ALL");
    AppEnvironmentTest::TearDown();
  }

  // Writes the text into folder_ and returns the full path, so callers can use the result as both
  // a row's file and an expected source.
  Path textFile(const std::string& name, const std::string& text) {
    rename_fixtures::writeFile(folder_ / name, text);
    return folder_ / name;
  }

  // Drops the files and presses Next.
  void startWith(const std::vector<Path>& files) {
    // setSupportedFiles skips the drop handling (finishFileDrop), so duplicates given here are not
    // removed.
    view_->setSupportedFiles(files);
    view_->rename1View().nextAction();
  }
  ::testing::AssertionResult settled() {
    // The tests treat an enabled Apply button as every row having an answer, since it stays
    // disabled while any row shows "Pending...". The result is an AssertionResult so callers can
    // ASSERT on a timeout.
    return pumpMainQueueUntil([&] { return !view_->isApplyButtonDisabled(); });
  }
  // Starts, waits for every answer, applies and waits for the finished screen.
  void renameAll(const std::vector<Path>& files) {
    startWith(files);
    ASSERT_TRUE(settled());
    // The apply prints one pair of lines per move. Capturing keeps them out of the test log; the
    // text is dropped because other cases check it.
    testing::internal::CaptureStdout();
    view_->rename2View().applyRenameAction();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(pumpMainQueueUntil([&] { return view_->currentStep() == 1003; }));
  }

  // Only the proposed names, in row order, which keeps comparisons short when the source files do
  // not matter.
  std::vector<std::string> newNames() const {
    std::vector<std::string> names;
    for (const RenameResult& row : view_->renameResults()) names.push_back(row.newName);
    return names;
  }

  FakeNamingService service_;
  // Initialised at construction from the base fixture's home_, before SetUp creates the folder on
  // disk.
  Path folder_ = home_.path() / "files";
  std::shared_ptr<ContentView> view_;
};

// Three answers arrive differently: "alpha" is answered at once, "bravo" gets an HTTP 500, and
// "charlie" is held until release(). The screen must show all three rows as pending at first and
// keep Apply disabled until the last answer is in.
TEST_F(RenameActionsTest, NextShowsPendingRowsUntilEveryAnswerIsIn) {
  const std::vector<Path> files = {textFile("a.txt", "alpha"), textFile("b.txt", "bravo"),
                                   textFile("c.txt", "charlie")};
  service_.scriptRename(FakeNamingService::textContains("alpha"),
                        FakeNamingService::filename("Alpha_Name"));
  service_.scriptRename(FakeNamingService::textContains("bravo"),
                        FakeNamingService::json("{}", 500));
  service_.holdRename(FakeNamingService::textContains("charlie"),
                      FakeNamingService::filename("Charlie_Name"));
  // An empty format is set on purpose: after Next the view reports "Content", and each request
  // body carries "Content" too.
  view_->setRenameFormat("");
  // Clearing the sink first means expectEvent sees only the event that Next sends.
  sink_->clear();

  startWith(files);
  EXPECT_EQ(view_->currentStep(), 1002);
  EXPECT_EQ(view_->renameFormat(), "Content");
  EXPECT_EQ(view_->renameResults(), (std::vector<RenameResult>{{"a.txt", "Pending...", files[0]},
                                                               {"b.txt", "Pending...", files[1]},
                                                               {"c.txt", "Pending...", files[2]}}));
  EXPECT_TRUE(view_->isApplyButtonDisabled());
  // The count is the number of files in the batch, here 3, sent as a 64-bit integer value.
  expectEvent("settings_start", {{"screen_name", "rename_step_1"},
                                 {"rename_file_cnt", platform::Value(std::int64_t{3})}});

  // Waits for exactly the two rows that can resolve. Waiting on settled() here would time out,
  // because the held third row keeps Apply disabled.
  ASSERT_TRUE(pumpMainQueueUntil([&] {
    return !isPendingRow(view_->renameResults()[0]) && !isPendingRow(view_->renameResults()[1]);
  }));
  // The 500 answer becomes the "Error renaming" text, while the held row is still "Pending...".
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Alpha_Name", "Error renaming", "Pending..."}));
  EXPECT_TRUE(view_->isApplyButtonDisabled());

  // Lets the held "charlie" answer through. Only then can the last row resolve and Apply become
  // enabled.
  service_.release();
  ASSERT_TRUE(settled());
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Alpha_Name", "Error renaming", "Charlie_Name"}));
  for (const platform::Dictionary& body : service_.renameBodies()) {
    EXPECT_EQ(body["custom_format"], "Content");
    EXPECT_EQ(body["language"], "German");
  }
}

// Retrying one row must put only that row back to pending, send a new request with the format in
// effect now, and keep Apply disabled until the new answer arrives.
TEST_F(RenameActionsTest, RetryAsksAgainForThatRowAndApplyWaitsForIt) {
  const std::vector<Path> files = {textFile("a.txt", "alpha"), textFile("b.txt", "bravo")};
  service_.scriptRename(FakeNamingService::textContains("bravo"),
                        FakeNamingService::json("{}", 500), 1);
  startWith(files);
  ASSERT_TRUE(settled());
  // Unscripted requests come back with names the checks expect from the text: "alpha" gives
  // "Alpha".
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Alpha", "Error renaming"}));

  // The format is changed before the retry. The request then carries "Owner", showing that the
  // leading underscore of "_Owner" is dropped before sending.
  view_->setRenameFormat("_Owner");
  service_.holdRename(FakeNamingService::textContains("bravo"),
                      FakeNamingService::filename("Bravo_Name"));
  sink_->clear();
  view_->rename2View().retryAction(view_->renameResults()[1]);
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Alpha", "Pending..."}));
  EXPECT_TRUE(view_->isApplyButtonDisabled());
  expectEvent("rename_retry", {{"screen_name", "rename_step_2"}});
  // Three requests means the two from Next plus the retry. The body checked next is therefore the
  // retry's own.
  ASSERT_TRUE(service_.waitForRequests(3));
  EXPECT_EQ(service_.renameBodies().back()["custom_format"], "Owner");
  EXPECT_EQ(service_.renameBodies().back()["text"], "bravo");

  service_.release();
  ASSERT_TRUE(settled());
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Alpha", "Bravo_Name"}));

  // A row that is not in the list is not retried.
  sink_->clear();
  // This row's path is not in the list, so the retry sends no event, changes no row and leaves
  // Apply enabled.
  view_->rename2View().retryAction({"x.txt", "X", folder_ / "x.txt"});
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Alpha", "Bravo_Name"}));
  EXPECT_FALSE(view_->isApplyButtonDisabled());
}

// finishFileDrop removes repeated paths and keeps the first occurrence's place: {a, b, a} becomes
// {a, b}. Next then makes one row per file.
TEST_F(RenameActionsTest, TheSameFileTwiceInOneDropGetsOneRowAndItsAnswer) {
  const Path a = textFile("a.txt", "alpha");
  const Path b = textFile("b.txt", "bravo");
  view_->rename1View().finishFileDrop({a, b, a});
  EXPECT_EQ(view_->supportedFiles(), (std::vector<Path>{a, b}));

  view_->rename1View().nextAction();
  ASSERT_TRUE(settled());
  EXPECT_EQ(view_->renameResults(),
            (std::vector<RenameResult>{{"a.txt", "Alpha", a}, {"b.txt", "Bravo", b}}));
  EXPECT_FALSE(view_->rename2View().applyDisabled());
}

// Answers that are placeholders, empty, "." or "..", or that hold a separator, must not become
// names. Each such row shows "Error renaming", and Apply stays disabled. The rating block stays in
// its Asking state, and each row's buttons stay enabled so it can be retried.
TEST_F(RenameActionsTest, AnswersThatCannotBeANameLeaveTheRowFailedAndRetryable) {
  const char* answers[] = {"Pending...", "Error renaming", "", ".", "..", "Q3/Summary"};
  std::vector<Path> files;
  // Each file's text is "file" plus its index, so each scripted answer matches exactly one file's
  // request.
  for (const char* answer : answers) {
    const std::string text = "file" + std::to_string(files.size());
    files.push_back(textFile(text + ".txt", text));
    service_.scriptRename(FakeNamingService::textContains(text),
                          FakeNamingService::filename(answer), 1);
  }
  startWith(files);
  ASSERT_TRUE(settled());
  EXPECT_EQ(newNames(), std::vector<std::string>(files.size(), "Error renaming"));
  const Rename2View screen = view_->rename2View();
  EXPECT_TRUE(screen.applyDisabled());
  EXPECT_EQ(screen.ratingBlock(), Rename2View::RatingBlock::Asking);
  for (const RenameResult& row : view_->renameResults()) {
    EXPECT_TRUE(Rename2View::rowButtonsEnabled(row));
  }

  // A retry's answer is read the same way; a usable one then names the row.
  service_.scriptRename(FakeNamingService::textContains("file0"),
                        FakeNamingService::filename("_Pending..._"), 1);
  // The retry's answer is the placeholder padded with underscores, and it is still read as
  // unusable.
  view_->rename2View().retryAction(view_->renameResults()[0]);
  ASSERT_TRUE(settled());
  EXPECT_EQ(newNames()[0], "Error renaming");
  service_.scriptRename(FakeNamingService::textContains("file0"),
                        FakeNamingService::filename("Q3_Summary"), 1);
  // "Q3_Summary" carries the same words as the rejected "Q3/Summary" but no separator, so it names
  // the row.
  view_->rename2View().retryAction(view_->renameResults()[0]);
  ASSERT_TRUE(settled());
  EXPECT_EQ(newNames()[0], "Q3_Summary");
}

// Answers are tied to the batch and row they were asked for. The held "Stale" answer belongs to a
// batch that Go Back and a second Next replaced, so it must not overwrite "Fresh". Results for
// other batches, unknown files or mismatched rows are dropped as well.
TEST_F(RenameActionsTest, AnswersForAnEarlierBatchOrAnotherRowAreDropped) {
  const Path a = textFile("a.txt", "alpha");
  const Path b = textFile("b.txt", "bravo");
  service_.holdRename(FakeNamingService::textContains("alpha"),
                      FakeNamingService::filename("Stale"), 1);
  startWith({a, b});
  // Both requests must have left before Go Back. Otherwise the held answer could still be asked
  // for under the new batch.
  ASSERT_TRUE(service_.waitForRequests(2));
  ASSERT_TRUE(pumpMainQueueUntil([&] { return !isPendingRow(view_->renameResults()[1]); }));

  sink_->clear();
  view_->rename2View().goBackAction();
  expectEvent("rename_go_back", {{"screen_name", "rename_step_2"}});
  EXPECT_EQ(view_->currentStep(), 1001);
  // Going back keeps the rows as they were, including the still-pending first one.
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Pending...", "Bravo"}));

  service_.scriptRename(FakeNamingService::textContains("alpha"),
                        FakeNamingService::filename("Fresh"));
  view_->rename1View().nextAction();
  ASSERT_TRUE(settled());
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Fresh", "Bravo"}));

  // The first batch's answer goes out now; the retry's answer comes after it.
  service_.release();
  view_->rename2View().retryAction(view_->renameResults()[1]);
  ASSERT_TRUE(settled());
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Fresh", "Bravo"}));

  // The cases timing cannot arrange, handed straight to the handlers.
  const std::uint64_t batch = view_->renameBatch();
  const auto rows = view_->renameResults();
  // Each call below breaks one rule in turn: an earlier batch, a file with no row, an earlier
  // batch for a row result, index 7 past the two rows, and index 1 paired with a's path when row 1
  // holds b. None may change the rows.
  storeBatchResult(*view_, batch - 1, {"a.txt", "Old", a});
  storeBatchResult(*view_, batch, {"z.txt", "Old", folder_ / "z.txt"});
  storeRenameResult(*view_, "Old", {batch - 1, 0, a});
  storeRenameResult(*view_, "Old", {batch, 7, a});
  storeRenameResult(*view_, "Old", {batch, 1, a});
  EXPECT_EQ(view_->renameResults(), rows);

  // Restores a pending first row by hand so the batch-finished handlers can be checked while a row
  // still waits.
  view_->setRenameResults({{"a.txt", "Pending...", a}, rows[1]});
  view_->setApplyButtonDisabled(true);
  // The earlier batch's finish is ignored. The current batch's finish must not enable Apply while
  // row 0 is pending, and Apply turns on only when that row's answer is stored.
  finishBatchRename(view_, batch - 1);
  finishBatchRename(view_, batch);
  platform::RunLoop::drain();
  EXPECT_TRUE(view_->isApplyButtonDisabled());  // a row still waits
  storeRenameResult(*view_, "Now", {batch, 0, a});
  EXPECT_EQ(newNames(), (std::vector<std::string>{"Now", "Bravo"}));
  EXPECT_FALSE(view_->isApplyButtonDisabled());

  // Start Over makes a new batch too: nothing of the old rows is stored any more.
  resetRenameFlow(*view_);
  storeRenameResult(*view_, "Late", {batch, 0, a});
  EXPECT_TRUE(view_->renameResults().empty());
}

// Every row is proposed the same name while "Q3_Summary.txt" already exists. The files must get
// _1, _2 and _3 in row order, and the existing file keeps its contents.
TEST_F(RenameActionsTest, ApplyAddsSuffixesAndNeverReplacesAFile) {
  const Path existing = textFile("Q3_Summary.txt", "keep");
  const std::vector<Path> files = {textFile("a.txt", "alpha"), textFile("b.txt", "bravo"),
                                   textFile("c.txt", "charlie")};
  service_.scriptRename(FakeNamingService::anyRequest(), FakeNamingService::filename("Q3_Summary"));
  startWith(files);
  ASSERT_TRUE(settled());

  sink_->clear();
  testing::internal::CaptureStdout();
  view_->rename2View().applyRenameAction();
  // The lines are already printed when applyRenameAction returns, while isApplyingRename is still
  // true. The finished screen comes later, through the main queue.
  const std::string output = testing::internal::GetCapturedStdout();
  const Path one = folder_ / "Q3_Summary_1.txt";
  const Path two = folder_ / "Q3_Summary_2.txt";
  const Path three = folder_ / "Q3_Summary_3.txt";
  EXPECT_EQ(output,
            movedLines(files[0], one) + movedLines(files[1], two) + movedLines(files[2], three));
  EXPECT_TRUE(view_->isApplyingRename());
  expectEvent("rename_preview_apply",
              {{"screen_name", "rename_step_2"},
               {"rename_preview_apply_file_cnt", platform::Value(std::int64_t{3})}});

  ASSERT_TRUE(pumpMainQueueUntil([&] { return view_->currentStep() == 1003; }));
  EXPECT_FALSE(view_->isApplyingRename());
  EXPECT_EQ(contentsOf(existing), "keep");
  EXPECT_EQ(contentsOf(one), "alpha");
  EXPECT_EQ(contentsOf(two), "bravo");
  EXPECT_EQ(contentsOf(three), "charlie");
  for (const Path& file : files) EXPECT_FALSE(platform::fileExists(file));
  // The URL map pairs each original path with the path it moved to.
  EXPECT_EQ(view_->urlMap(),
            (ContentView::URLMap{{files[0], one}, {files[1], two}, {files[2], three}}));
  // The finished screen shows the names the files really got.
  EXPECT_EQ(view_->renameResults(),
            (std::vector<RenameResult>{{"a.txt", "Q3_Summary_1", files[0]},
                                       {"b.txt", "Q3_Summary_2", files[1]},
                                       {"c.txt", "Q3_Summary_3", files[2]}}));
}

// Drives renameFiles directly. Report, memo and draft share one name and take the bare name, then
// _1, then _2. A file with no extension keeps none. A name equal to the current stem maps the file
// to itself and prints nothing. A dangling symlink named "Linked.txt" still occupies that name. A
// missing file prints its platform error. Unusable names print "invalid name".
TEST_F(RenameActionsTest, TheWalkMovesOnlyRowsWithAUsableName) {
  const Path report = textFile("report.pdf", "r");
  const Path memo = textFile("memo.pdf", "m");
  const Path draft = textFile("draft.pdf", "d");
  const Path notes = textFile("notes", "n");
  const Path same = textFile("same.txt", "s");
  const Path linked = textFile("l.txt", "l");
  // The link points at nothing, so only the link itself can make "Linked.txt" count as taken. The
  // expected "Linked_1.txt" depends on that.
  std::filesystem::create_symlink(folder_ / "nowhere", folder_ / "Linked.txt");
  const Path gone = folder_ / "gone.txt";
  const std::string goneDescription = missingFileDescription(gone, folder_ / "Gone.txt");

  std::vector<RenameResult> rows = {
      {"report.pdf", "Q3_Summary", report}, {"memo.pdf", "Q3_Summary", memo},
      {"draft.pdf", "Q3_Summary", draft},   {"notes", "Plan", notes},
      {"same.txt", "same", same},           {"gone.txt", "Gone", gone},
      {"l.txt", "Linked", linked},
  };
  const std::string invalidNames[] = {
      "", ".", "..", "a/b", std::string("a\0b", 3), "Pending...", "Error renaming"};
  std::vector<Path> invalidFiles;
  for (const std::string& name : invalidNames) {
    invalidFiles.push_back(textFile("e" + std::to_string(invalidFiles.size()) + ".txt", "e"));
    rows.push_back({invalidFiles.back().filename().string(), name, invalidFiles.back()});
  }

  std::optional<RenameURLMap> map;
  testing::internal::CaptureStdout();
  renameFiles(rows, RenameNames::Proposed, [&](RenameURLMap result) { map = std::move(result); });
  const std::string output = testing::internal::GetCapturedStdout();
  // The callback has already run when renameFiles returns, so the map can be checked without
  // pumping the main queue.
  ASSERT_TRUE(map);  // on the calling thread

  std::string expected = movedLines(report, folder_ / "Q3_Summary.pdf") +
                         movedLines(memo, folder_ / "Q3_Summary_1.pdf") +
                         movedLines(draft, folder_ / "Q3_Summary_2.pdf") +
                         movedLines(notes, folder_ / "Plan") + "Renaming file from " +
                         gone.string() + " to " + (folder_ / "Gone.txt").string() +
                         "\nError renaming file gone.txt: " + goneDescription + "\n" +
                         movedLines(linked, folder_ / "Linked_1.txt");
  // In the expected text the invalid-name lines come last because their rows were appended last.
  // Lines follow row order.
  for (const Path& file : invalidFiles) {
    expected += "Error renaming file " + file.filename().string() + ": invalid name\n";
  }
  EXPECT_EQ(output, expected);

  RenameURLMap expectedMap = {{report, folder_ / "Q3_Summary.pdf"},
                              {memo, folder_ / "Q3_Summary_1.pdf"},
                              {draft, folder_ / "Q3_Summary_2.pdf"},
                              {notes, folder_ / "Plan"},
                              {same, same},
                              {linked, folder_ / "Linked_1.txt"}};
  // Rows that are not moved, whatever the reason, map their file to itself, except the missing
  // "gone.txt", which has no entry.
  for (const Path& file : invalidFiles) expectedMap[file] = file;
  EXPECT_EQ(*map, expectedMap);
  EXPECT_EQ(contentsOf(folder_ / "Q3_Summary_2.pdf"), "d");
  EXPECT_EQ(contentsOf(folder_ / "Plan"), "n");
  EXPECT_EQ(contentsOf(same), "s");
  for (const Path& file : invalidFiles) EXPECT_EQ(contentsOf(file), "e");

  // Names given back by a revoke come from the files themselves, placeholders included.
  const Path placeholder = textFile("p.txt", "p");
  // In Restored mode the placeholder text is taken as a real name, and the file becomes
  // "Pending....txt".
  renameFiles({{"Pending....txt", "Pending...", placeholder}}, RenameNames::Restored,
              [&](RenameURLMap result) { map = std::move(result); });
  EXPECT_EQ(contentsOf(folder_ / "Pending....txt"), "p");
}

// Suffix choice is worked through row by row. A name counts as taken if a file holds it now, and
// moving a file frees its old name for later rows. For example, "b.txt" gets Report_3 because
// Report_2.txt has not moved yet. Once it becomes Summary.txt, "d.txt" gets Report_2.
// "Report_5.txt" skips its own name and lands on Report_6, so "g.txt" then gets Report_5. The
// missing "m.txt" leaves Report_11 free for "n.txt". A different folder or extension starts again
// from the bare name.
TEST_F(RenameActionsTest, ManyFilesGivenOneNameGetTheSameSuffixesAsEverInApplyAndRevoke) {
  // Files on disk hold the bare name and a far suffix; two files of the batch hold suffixes
  // too and free them when they move.
  for (const char* name : {"Report.txt", "Report_9.txt"}) textFile(name, name);
  ASSERT_TRUE(platform::createDirectory(folder_ / "sub", true));
  struct Case {
    const char* file;
    const char* newName;
    const char* applied;
    const char* revoked;
    bool missing = false;
  } cases[] = {
      {"a.txt", "Report", "Report_1.txt", "a.txt"},
      {"b.txt", "Report", "Report_3.txt", "b.txt"},
      {"c.pdf", "Report", "Report.pdf", "c.pdf"},
      {"Report_2.txt", "Summary", "Summary.txt", "Report_2_1.txt"},
      {"d.txt", "Report", "Report_2.txt", "d.txt"},  // the suffix the row above freed
      {"e.txt", "Report", "Report_4.txt", "e.txt"},
      {"sub/f.txt", "Report", "sub/Report.txt", "sub/f.txt"},
      {"Report_5.txt", "Report", "Report_6.txt", "Report_5_1.txt"},  // passes over itself
      {"g.txt", "Report", "Report_5.txt", "g.txt"},
      {"h", "Report", "Report", "h"},
      {"i", "Report", "Report_1", "i"},
      {"c2.pdf", "Report", "Report_1.pdf", "c2.pdf"},
      {"j.txt", "Report", "Report_7.txt", "j.txt"},
      {"k.txt", "Report", "Report_8.txt", "k.txt"},
      {"l.txt", "Report", "Report_10.txt", "l.txt"},
      {"m.txt", "Report", "Report_11.txt", "m.txt", true},  // the failed move keeps it free
      {"n.txt", "Report", "Report_11.txt", "n.txt"},
      {"p.txt", "Report_1", "Report_1_1.txt", "p.txt"},
  };
  std::vector<RenameResult> rows;
  std::string expectedOutput;
  RenameURLMap expectedMap;
  // Missing files are never written, so their rows fail. Every other row gets a file whose
  // contents are its own relative name, which lets the later checks see which file landed where.
  for (const Case& c : cases) {
    const Path source = folder_ / c.file;
    const Path target = folder_ / c.applied;
    if (c.missing) {
      expectedOutput += "Renaming file from " + source.string() + " to " + target.string() +
                        "\nError renaming file " + source.filename().string() + ": " +
                        missingFileDescription(source, target) + "\n";
    } else {
      textFile(c.file, c.file);
      expectedOutput += movedLines(source, target);
      expectedMap[source] = target;
    }
    rows.push_back({source.filename().string(), c.newName, source});
  }

  RenameURLMap applied;
  {
    // PrintedOutput takes over std::cout only inside this block. Its flush count shows the walk's
    // lines go out with at most one flush.
    PrintedOutput output;
    renameFiles(rows, RenameNames::Proposed, [&](RenameURLMap map) { applied = std::move(map); });
    EXPECT_EQ(output.str(), expectedOutput);
    EXPECT_LE(output.flushes(), 1);
  }
  EXPECT_EQ(applied, expectedMap);
  for (const Case& c : cases) {
    if (!c.missing) {
      EXPECT_EQ(contentsOf(folder_ / c.applied), c.file) << c.file;
    }
  }

  RenameURLMap revoked;
  {
    PrintedOutput output;
    // The revoke starts from the applied map. Original names that have been taken meanwhile get
    // suffixes of their own: Report_2.txt comes back as Report_2_1.txt because "d.txt" now holds
    // Report_2.txt.
    renameFiles(buildRevokeRows(rows, applied), RenameNames::Restored,
                [&](RenameURLMap map) { revoked = std::move(map); });
    EXPECT_LE(output.flushes(), 1);
  }
  RenameURLMap expectedRevoked;
  for (const Case& c : cases) {
    // A missing file's revoke row runs from its original path back to that path, so its expected
    // entry maps the file to itself.
    const Path from = folder_ / (c.missing ? c.file : c.applied);
    expectedRevoked[from] = folder_ / c.revoked;
    if (!c.missing) {
      EXPECT_EQ(contentsOf(folder_ / c.revoked), c.file) << c.file;
    }
  }
  EXPECT_EQ(revoked, expectedRevoked);
  for (const char* name : {"Report.txt", "Report_9.txt"}) {
    EXPECT_EQ(contentsOf(folder_ / name), name);
  }

  // A document package is a folder: when it moves, the names inside it are free again.
  const Path package = folder_ / "Deck.pages";
  ASSERT_TRUE(platform::createDirectory(package, true));
  for (const char* name : {"Report.txt", "x.txt", "y.txt"}) {
    textFile(std::string("Deck.pages/") + name, name);
  }
  PrintedOutput output;
  renameFiles({{"x.txt", "Report", package / "x.txt"},
               {"Deck.pages", "Slides", package},
               {"y.txt", "Report", package / "y.txt"}},
              RenameNames::Proposed, [](RenameURLMap) {});
  EXPECT_NE(output.str().find("Renaming file from " + (package / "y.txt").string() + " to " +
                              (package / "Report.txt").string() + "\n"),
            std::string::npos)
      << output.str();
  EXPECT_EQ(contentsOf(folder_ / "Slides.pages" / "Report_1.txt"), "x.txt");
}

// Rows of one batch may come from several folders, in any order: each folder's names are
// searched on their own, and a row whose folder is gone is reported as missing.
TEST_F(RenameActionsTest, RowsFromSeveralFoldersInTurnGetTheirOwnFoldersNames) {
  // "one-1" sorts before "one/" byte by byte, because '-' is below '/'. Returning to "one" after
  // "one-1" must keep the suffixes already handed out there: c gets Report_2 and g gets Report_3.
  ASSERT_TRUE(platform::createDirectory(folder_ / "one", true));
  ASSERT_TRUE(platform::createDirectory(folder_ / "one-1", true));
  textFile("one/Report.txt", "taken");
  struct Case {
    const char* file;
    // A null applied path marks a row whose file, and whole folder, are never created.
    const char* applied;  // nullptr: the file is not there
  } cases[] = {
      {"one/a.txt", "one/Report_1.txt"},     {"one-1/b.txt", "one-1/Report.txt"},
      {"one/c.txt", "one/Report_2.txt"},     {"gone/d.txt", nullptr},
      {"one-1/e.txt", "one-1/Report_1.txt"}, {"f.txt", "Report.txt"},
      {"one/g.txt", "one/Report_3.txt"},
  };
  std::vector<RenameResult> rows;
  RenameURLMap expected;
  for (const Case& c : cases) {
    const Path source = folder_ / c.file;
    if (c.applied) {
      textFile(c.file, c.file);
      expected[source] = folder_ / c.applied;
    }
    rows.push_back({source.filename().string(), "Report", source});
  }
  RenameURLMap applied;
  testing::internal::CaptureStdout();
  renameFiles(rows, RenameNames::Proposed, [&](RenameURLMap map) { applied = std::move(map); });
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(applied, expected);
  for (const Case& c : cases) {
    if (c.applied) {
      EXPECT_EQ(contentsOf(folder_ / c.applied), c.file);
    }
  }
  const Path gone = folder_ / "gone" / "d.txt";
  EXPECT_NE(output.find("Renaming file from " + gone.string() + " to " +
                        (folder_ / "gone" / "Report.txt").string() +
                        "\nError renaming file d.txt: " +
                        missingFileDescription(gone, folder_ / "gone" / "Report.txt") + "\n"),
            std::string::npos)
      << output;
  // The file that held "one/Report.txt" before the walk is still there with its old contents.
  EXPECT_EQ(contentsOf(folder_ / "one" / "Report.txt"), "taken");
}

// A walk whose lines outgrow what the walk holds before handing them on prints each of them
// once and in order, and flushes once; the same file in two rows maps to where the later
// row put it.
TEST_F(RenameActionsTest, ALongWalkPrintsEveryLineInOrderAndFlushesOnce) {
  const Path first = textFile("first.txt", "first");
  std::vector<RenameResult> rows = {{"first.txt", "Pending...", first}};
  std::string expectedOutput = "Error renaming file first.txt: invalid name\n";
  RenameURLMap expectedMap;
  // Rows with unusable names need no files; long names make the lines long.
  for (int i = 0; i < 400; ++i) {
    const Path file = folder_ / (std::string(200, 'n') + std::to_string(i) + ".txt");
    // An empty name is unusable, so these rows need no file on disk and each prints "invalid
    // name".
    rows.push_back({file.filename().string(), "", file});
    expectedOutput += "Error renaming file " + file.filename().string() + ": invalid name\n";
    expectedMap[file] = file;
    if (i == 200) {
      const Path middle = textFile("middle.txt", "middle");
      rows.push_back({"middle.txt", "Middle", middle});
      expectedOutput += movedLines(middle, folder_ / "Middle.txt");
      expectedMap[middle] = folder_ / "Middle.txt";
    }
  }
  rows.push_back({"first.txt", "First", first});
  expectedOutput += movedLines(first, folder_ / "First.txt");
  expectedMap[first] = folder_ / "First.txt";

  RenameURLMap map;
  {
    PrintedOutput output;
    renameFiles(rows, RenameNames::Proposed, [&](RenameURLMap result) { map = std::move(result); });
    EXPECT_GT(output.str().size(), std::size_t{64 * 1024});
    EXPECT_EQ(output.str(), expectedOutput);
    EXPECT_LE(output.flushes(), 1);
  }
  EXPECT_EQ(map, expectedMap);
  EXPECT_EQ(contentsOf(folder_ / "First.txt"), "first");
}

// The finished screen finds each row's file in the map whatever order the rows and the
// map's paths come in: folders whose names sort around the separator, a row for a file the
// walk did not move, the same file in two rows, a path spelled with a doubled separator.
TEST_F(RenameActionsTest, TheFinishedScreenShowsTheNameEachRowsFileHasNow) {
  struct Case {
    Path url;
    std::optional<Path> movedTo;
    const char* shown;
  } cases[] = {
      {folder_ / "one-1" / "c.txt", folder_ / "one-1" / "Sea.txt", "Sea"},
      {folder_ / "one" / "sub" / "e.txt", folder_ / "one" / "sub" / "Eel.txt", "Eel"},
      {folder_ / "b.txt", folder_ / "Bee.txt", "Bee"},
      {folder_ / "one" / "a.txt", std::nullopt, "a"},
      {folder_ / "one.d" / "d.txt", folder_ / "one.d" / "Dee.txt", "Dee"},
      {folder_ / "g.tar.gz", folder_ / "Gee.tar.gz", "Gee.tar"},
      {folder_ / "one" / "f", folder_ / "one" / "Eff", "Eff"},
      {folder_ / "b.txt", folder_ / "Bee.txt", "Bee"},
      {"h.txt", "Aitch.txt", "Aitch"},
      {folder_ / "zz" / "z.txt", std::nullopt, "z"},
      {Path(folder_.native() + "//x.txt"), std::nullopt, "Ex"},
      {folder_ / "x.txt", folder_ / "Ex.txt", "Ex"},
  };
  std::vector<RenameResult> rows;
  RenameURLMap map;
  for (const Case& c : cases) {
    rows.push_back({c.url.filename().string(), "Proposed", c.url});
    if (c.movedTo) map[c.url] = *c.movedTo;
  }
  view_->setRenameResults(rows);
  // finishApplyRenames runs with the applying flag set, as it would after a real apply, and must
  // clear the flag.
  view_->setApplyingRename(true);

  finishApplyRenames(*view_, map);
  ASSERT_EQ(view_->renameResults().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(view_->renameResults()[i],
              (RenameResult{cases[i].url.filename().string(), cases[i].shown, cases[i].url}));
  }
  EXPECT_EQ(view_->urlMap(), map);
  EXPECT_EQ(view_->currentStep(), 1003);
  EXPECT_FALSE(view_->isApplyingRename());
}

// Two things change before the revoke: a new a.txt takes the first file's old name, and
// Charlie.txt is deleted. The first file then comes back as a_1.txt, the second goes back exactly,
// and the third prints its platform error and keeps showing "Charlie". In the URL map the first
// file's old entry stays and a_1.txt is added mapped to itself.
TEST_F(RenameActionsTest, RevokeAllMovesEveryFileBackAsFarAsItCan) {
  const std::vector<Path> files = {textFile("a.txt", "alpha"), textFile("b.txt", "bravo"),
                                   textFile("c.txt", "charlie")};
  renameAll(files);
  const Path alpha = folder_ / "Alpha.txt";
  const Path charlie = folder_ / "Charlie.txt";
  // Meanwhile a new a.txt took the first file's old name, and the third file went away.
  rename_fixtures::writeFile(files[0], "new a");
  ASSERT_TRUE(platform::removeItem(charlie));
  const std::string charlieDescription = missingFileDescription(charlie, files[2]);

  sink_->clear();
  testing::internal::CaptureStdout();
  view_->rename3View().revokeAllAction();
  const std::string output = testing::internal::GetCapturedStdout();
  const Path restoredA = folder_ / "a_1.txt";
  EXPECT_EQ(output, movedLines(alpha, restoredA) + movedLines(folder_ / "Bravo.txt", files[1]) +
                        "Renaming file from " + charlie.string() + " to " + files[2].string() +
                        "\nError renaming file Charlie.txt: " + charlieDescription + "\n");
  expectEvent("rename_finish_revoke_all",
              {{"screen_name", "rename_step_3"},
               {"rename_finish_revoke_all_file_cnt", platform::Value(std::int64_t{3})}});

  // Apply's stdout capture has already ended, so the lines printed by the revoke are in the output
  // captured above before this wait.
  ASSERT_TRUE(pumpMainQueueUntil([&] { return view_->revokedAll(); }));
  EXPECT_EQ(view_->currentStep(), 1003);
  EXPECT_EQ(contentsOf(restoredA), "alpha");
  EXPECT_EQ(contentsOf(files[0]), "new a");
  EXPECT_EQ(contentsOf(files[1]), "bravo");
  EXPECT_EQ(view_->renameResults(), (std::vector<RenameResult>{{"a.txt", "a_1", restoredA},
                                                               {"b.txt", "b", files[1]},
                                                               {"c.txt", "Charlie", files[2]}}));
  EXPECT_EQ(
      view_->urlMap(),
      (ContentView::URLMap{
          {files[0], alpha}, {restoredA, restoredA}, {files[1], files[1]}, {files[2], charlie}}));
}

// A successful single revoke sets that file's map entry to its own path and shows the original
// stem. When the renamed file has vanished, the entry is removed instead and the row keeps its new
// name. Neither case marks revokedAll, and an unknown path sends no event.
TEST_F(RenameActionsTest, RevokeOneMovesThatFileBackOrForgetsIt) {
  const std::vector<Path> files = {textFile("a.txt", "alpha"), textFile("b.txt", "bravo")};
  renameAll(files);
  ASSERT_TRUE(platform::removeItem(folder_ / "Bravo.txt"));

  sink_->clear();
  testing::internal::CaptureStdout();
  view_->rename3View().revokeAction(files[0]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), movedLines(folder_ / "Alpha.txt", files[0]));
  expectEvent("rename_finish_revoke", {{"screen_name", "rename_step_3"}});
  ASSERT_TRUE(pumpMainQueueUntil([&] { return view_->urlMap().at(files[0]) == files[0]; }));
  EXPECT_EQ(contentsOf(files[0]), "alpha");
  EXPECT_EQ(view_->renameResults()[0], (RenameResult{"a.txt", "a", files[0]}));

  testing::internal::CaptureStdout();
  view_->rename3View().revokeAction(files[1]);
  // The revoke's printed error is captured only to keep it out of the log; its text is not
  // checked.
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return !view_->urlMap().contains(files[1]); }));
  EXPECT_EQ(view_->renameResults()[1], (RenameResult{"b.txt", "Bravo", files[1]}));
  EXPECT_FALSE(view_->revokedAll());

  sink_->clear();
  view_->rename3View().revokeAction(folder_ / "unknown.txt");
  EXPECT_TRUE(sink_->events().empty());
}

// Rename Again empties every part of the flow except the unsupported file types. Clear on the
// first screen also empties those.
TEST_F(RenameActionsTest, StartOverAndClearEmptyTheFlow) {
  const Path a = textFile("a.txt", "alpha");
  view_->setUnsupportedFileTypes({"xyz"});
  renameAll({a});
  // A map entry set just before the reset shows that renameAgainAction empties a rename map that
  // is not empty.
  view_->setRenameMap({{a, "x"}});

  sink_->clear();
  view_->rename3View().renameAgainAction();
  expectEvent("rename_finish_rename_again", {{"screen_name", "rename_step_3"}});
  EXPECT_EQ(view_->currentStep(), 1001);
  EXPECT_TRUE(view_->supportedFiles().empty());
  EXPECT_TRUE(view_->renameMap().empty());
  EXPECT_TRUE(view_->renameResults().empty());
  EXPECT_TRUE(view_->urlMap().empty());
  EXPECT_FALSE(view_->isApplyingRename());
  EXPECT_FALSE(view_->revokedAll());
  EXPECT_FALSE(view_->isApplyButtonDisabled());
  EXPECT_EQ(view_->unsupportedFileTypes(), std::vector<std::string>{"xyz"});

  view_->setSupportedFiles({folder_ / "Alpha.txt"});
  sink_->clear();
  view_->rename1View().clearAction();
  expectEvent("drop_file_clear", {{"screen_name", "rename_step_1"}});
  EXPECT_TRUE(view_->supportedFiles().empty());
  EXPECT_TRUE(view_->unsupportedFileTypes().empty());
}

// The walk reads folders, names and the order of paths from their text: it must read them
// as the components do.
// Spellings where reading the text could part from reading the components: repeated and
// trailing separators, relative paths, dots at every place a name can hold them, bytes that
// sort below and above the separator, a newline.
const std::vector<std::string>& pathSpellings() {
  // A static local, built once and shared by both path tests. The escaped entries give bytes below
  // and above '/' so that byte order and component order can be compared across the separator.
  static const std::vector<std::string> all = {
      "/a/b.txt", "/a/b",   "/a",         "/",           "/a/",       "/a//b",    "//a",
      "//a/b",    "/a//",   "/a/b/",      "/a/b//",      "a",         "a/b",      "./a",
      "../a.b",   "",       ".",          "..",          "/a/.",      "/a/..",    "/a/.profile",
      "/a/.a",    "/a/..x", "/a/b.",      "/a/b.c.d",    "/a-b",      "/a-b/c",   "/a.b/c",
      "/a b/c",   "/ab",    "/ab/c",      "/a/b-c",      "/a/b/c",    "/a/b\nc",  "/a\xc3\xa9",
      "/a\x7f/b", "/a\x01", "/a/b_1.txt", "/a/b_10.txt", "/a/b_2",    "a//b",     "a/",
      "/a/./b",   "/A/b",   "/a/B",       "/a/b.txt/",   "/x/a//b.c", "/x/a/b.c",
  };
  return all;
}

// For each spelling, the text-based split must agree with std::filesystem::path. Some std rules it
// must follow: "/a/.profile" has stem ".profile" and no extension, "/a/b.c.d" has stem "b.c" and
// extension "d", and ".." has no extension. The extension is compared without its dot, and
// extensionDot is npos exactly when std finds no extension.
TEST(PathTextTest, FolderNameStemAndExtensionAreThoseOfTheComponents) {
  for (const std::string& spelling : pathSpellings()) {
    SCOPED_TRACE("path \"" + spelling + "\"");
    const Path path(spelling);
    const PathSplit split(path);
    EXPECT_EQ(split.directory(), path.parent_path().native());
    EXPECT_EQ(split.name(), path.filename().native());
    EXPECT_EQ(split.joined("x.pdf").native(), (path.parent_path() / "x.pdf").native());
    EXPECT_EQ(stemOfName(split.name()), path.stem().native());
    const std::string extension = path.extension().native();
    EXPECT_EQ(extensionOfName(split.name()), extension.empty() ? "" : extension.substr(1));
    EXPECT_EQ(extensionDot(split.name()) == std::string_view::npos, extension.empty());
  }
}

// Every ordered pair of spellings, including a spelling against itself, must give the same answer
// from pathLess as from path's operator<.
TEST(PathTextTest, PathsSortAsTheirComponentsDo) {
  for (const std::string& first : pathSpellings()) {
    for (const std::string& second : pathSpellings()) {
      EXPECT_EQ(pathLess(Path(first), Path(second)), Path(first) < Path(second))
          << '"' << first << "\" against \"" << second << '"';
    }
  }
  // The common start is compared in words: a difference inside a word, at its last byte, and
  // in the bytes after the last whole word.
  const std::string folder = "/home/someone/Documents/";
  const std::vector<std::string> names = {"a", "b", "aaaaaaa", "aaaaaaab", "aaaaaaaa", "aaaaaaaab"};
  for (const std::string& name : names) {
    for (const std::string& other : names) {
      EXPECT_EQ(pathLess(Path(folder + name), Path(folder + other)),
                Path(folder + name) < Path(folder + other))
          << name << " against " << other;
    }
  }
}

}  // namespace
