/*
 * Exercises the three reorganise screens and their tree views one at a time, without the root
 * view. Each screen's view struct receives Bindings whose getters and setters reach a
 * FolderDropState, or a shared pointer held by the test, along with closures that count button
 * presses. Virtual trees are built in memory from lists of relative paths under "/data/<name>",
 * while the drop tests write real files under the fixture's home folder. Drag, key and mouse input
 * goes through the synchronous QCoreApplication::sendEvent, and work the screens post to the main
 * queue is run with pumpMainQueueUntil. Because the bindings do not notify the widgets, the tests
 * call refresh() after changing state.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QWindow>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/preview_panel.h"
#include "tests/support/main_queue.h"
#include "vilmo/QuickLookPreviewHelper.h"
#include "vilmo/reorg/Reorg1ViewWidget.h"
#include "vilmo/reorg/Reorg2ViewWidget.h"
#include "vilmo/reorg/Reorg3ViewWidget.h"
#include "vilmo/reorg/ReorgScreens.h"
#include "vilmo/reorg/TreeViews.h"
#include "vilmo/reorg/VirtualFolder.h"
#include "vilmo/tests/content_view_test_support.h"
#include "vilmo/widgets/CustomButtonWidget.h"
#include "vilmo/widgets/SheetWidget.h"
#include "vilmo/widgets/SidebarWidget.h"
#include "vilmo/widgets/StepItemWidget.h"
#include "vilmo/widgets/StyledButton.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// Files a file along its relative path below the root, making the folders on the way.
void addFile(VirtualFolder& root, const std::string& relativePath) {
  // The file's URL is the root URL joined with the whole relative path, so "A/N/c" under Photos
  // becomes "/data/Photos/A/N/c", a path that is never created on disk.
  auto file = std::make_shared<VirtualFile>(fs::path(relativePath).filename().string(),
                                            root.rootURL() / relativePath, relativePath);
  // When the path has no '/', find returns npos and substr takes the whole string, so an equal
  // result means a top-level file; for "A/N/c" the result is "A".
  std::string first = relativePath.substr(0, relativePath.find('/'));
  if (first == relativePath) {
    root.files().push_back(file);
    return;
  }
  std::shared_ptr<VirtualSubFolder> top;
  // An existing top-level folder is reused by name, so "A/a" and "A/b" end up in the same "A"
  // rather than in two folders.
  for (const auto& subFolder : root.subFolders()) {
    if (subFolder->name() == first) top = subFolder;
  }
  if (!top) {
    top = std::make_shared<VirtualSubFolder>(first, first);
    root.subFolders().push_back(top);
  }
  // Placement below the top-level folder, such as "N/c" inside "A", is left to insertFileAtPath.
  insertFileAtPath(file, *top);
}

std::shared_ptr<VirtualFolder> tree(const std::vector<std::string>& paths,
                                    const std::string& name = "Photos") {
  // The default name "Photos" matches the fixture's folder name, so summary texts read the same
  // whether a tree is built in memory or loaded from disk.
  auto root = std::make_shared<VirtualFolder>(name, fs::path("/data") / name);
  for (const auto& path : paths) addFile(*root, path);
  return root;
}

// The state the drop screen's bindings reach, held by the test instead of the root view.
struct FolderDropState {
  std::shared_ptr<VirtualFolder> folder;
  std::optional<platform::Data> bookmark;
  bool processing = false;
  double progress = 0.0;
};

// Each binding captures the shared_ptr by value, so the state outlives copies of the view and
// separate calls on the same state see the same data, as EmptyFolderLoadsWithZeroCounts relies on.
Reorg1View folderDropScreen(const std::shared_ptr<FolderDropState>& state) {
  Reorg1View view;
  view.selectedFolder = {
      [state] { return state->folder; },
      [state](std::shared_ptr<VirtualFolder> f) { state->folder = std::move(f); }};
  view.folderBookmark = {
      [state] { return state->bookmark; },
      [state](std::optional<platform::Data> b) { state->bookmark = std::move(b); }};
  view.isProcessing = {[state] { return state->processing; },
                       [state](bool processing) { state->processing = processing; }};
  view.progressValue = {[state] { return state->progress; },
                        [state](double progress) { state->progress = progress; }};
  return view;
}

// Reads and writes go through the outer pointer, so a test can set *held to nullptr and, after
// refresh(), see the screen's error state.
Binding<std::shared_ptr<VirtualFolder>>
bindTree(const std::shared_ptr<std::shared_ptr<VirtualFolder>>& tree) {
  return {[tree] { return *tree; },
          [tree](std::shared_ptr<VirtualFolder> f) { *tree = std::move(f); }};
}

// Reads each sidebar step's active flag in order, e.g. {true, true, false} on the preview screen.
std::vector<bool> activeSteps(SidebarWidget* sidebar) {
  std::vector<bool> active;
  for (auto* step : sidebar->stepItems()) active.push_back(step->item().isActive);
  return active;
}

using vilmo_test::installPanel;

class ReorgScreensTest : public vilmo_test::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    // The folder is named "Photos" so that loaded summaries match the in-memory trees that tree()
    // names by default.
    folder_ = home_.path() / "Photos";
    fs::create_directories(folder_);
  }

  fs::path file(const fs::path& relative) {
    fs::path path = folder_ / relative;
    fs::create_directories(path.parent_path());
    // Every file holds "x"; the write's result is not checked, so later count assertions are what
    // would show a failed write.
    platform::writeFileAtomically(path, platform::Data::fromString("x"));
    return path;
  }

  // Returns copies of the recorded events whose name matches, in the order they were recorded.
  std::vector<vilmo_test::RecordingSink::Event> eventsNamed(const std::string& name) const {
    std::vector<vilmo_test::RecordingSink::Event> found;
    for (auto& event : sink_->events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  fs::path folder_;
};

// Sends a drag over the target and drops it; whether each was accepted.
std::pair<bool, bool> dropOn(QWidget* target, const std::vector<fs::path>& items) {
  QMimeData data;
  QList<QUrl> urls;
  for (const auto& path : items)
    urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path.string())));
  data.setUrls(urls);
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  // Acceptance is cleared before sending, so the flag returned afterwards reflects only whether
  // the target accepted the drop.
  drop.setAccepted(false);
  QCoreApplication::sendEvent(target, &drop);
  return {enter.isAccepted(), drop.isAccepted()};
}

// --- Texts and counts --------------------------------------------------------------------

TEST(ReorgScreenTexts, ProgressLabelAtEachBound) {
  // The label steps at 0.3, 0.6 and 1.0, with the lower bound of each band included; values of 1.0
  // and above, and negative values, read "Completed!".
  const std::pair<double, const char*> cases[] = {
      {0.0, "Reading the file names..."},
      {0.29, "Reading the file names..."},
      {0.3, "Dissembling the folder structure..."},
      {0.59, "Dissembling the folder structure..."},
      {0.6, "Grouping the new sub folders..."},
      {0.9, "Grouping the new sub folders..."},
      {0.999, "Grouping the new sub folders..."},
      {1.0, "Completed!"},
      {1.5, "Completed!"},
      {-0.1, "Completed!"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_STREQ(Reorg1View::progressText(value), text) << value;
  }
}

TEST(ReorgScreenTexts, SummariesCountFilesAtEveryDepthAndTopLevelFolders) {
  struct Case {
    std::vector<std::string> paths;
    std::string banner;
    std::int64_t allFolders;
  };
  // First case: the banner counts all 11 files at every depth but only the 2 top-level folders A
  // and B, while treeSubFolderCount also counts A/N, giving 3; "1 files" in a later case shows
  // that the count is not pluralised.
  const Case cases[] = {
      {{"1", "2", "3", "4", "5", "A/a", "A/b", "A/N/c", "A/N/d", "A/N/e", "B/f"},
       "11 files restructured into 2 new folders!",
       3},
      {{"a", "b"}, "2 files restructured into 0 new folders!", 0},
      {{"A/a"}, "1 files restructured into 1 new folders!", 1},
      {{}, "0 files restructured into 0 new folders!", 0},
      // The catch-all folder is one of the folders, its files among the files.
      {{"Docs/a", "others/b", "others/c"}, "3 files restructured into 2 new folders!", 2},
  };
  for (const Case& c : cases) {
    auto root = tree(c.paths);
    EXPECT_EQ(reorgBannerText(*root, kReorgBannerFormat), c.banner);
    EXPECT_EQ(treeSubFolderCount(*root), c.allFolders) << c.banner;
    // The preview view is given the same tree through a binding, to show that its bannerText
    // agrees with the free function.
    auto held = std::make_shared<std::shared_ptr<VirtualFolder>>(root);
    Reorg2View preview;
    preview.aiFolder = bindTree(held);
    EXPECT_EQ(preview.bannerText(kReorgBannerFormat), c.banner);
  }
  auto state = std::make_shared<FolderDropState>();
  // The drop summary also counts files at every depth: 2 at the top, 3 in S and 1 in S/N give 6.
  state->folder = tree({"a", "b", "S/c", "S/d", "S/e", "S/N/f"});
  EXPECT_EQ(folderDropScreen(state).summaryText(Reorg1View::kSummaryFormat),
            "Loaded 6 files in Photos folder");
}

// --- The drop screen ---------------------------------------------------------------------

TEST_F(ReorgScreensTest, OnlyOneFolderIsAcceptedAndItIsReadOnTheMainQueue) {
  file("a.txt");
  file("b.txt");
  file("Sub/c.txt");
  file("Sub/d.txt");
  file("Sub/e.txt");
  file("Sub/Nested/f.txt");
  fs::create_directories(home_.path() / "Other");
  auto state = std::make_shared<FolderDropState>();
  Reorg1View view = folderDropScreen(state);

  // A drop is refused for an empty list, a plain file, two folders at once and a missing path.
  EXPECT_FALSE(view.acceptFolderDrop({}));
  EXPECT_FALSE(view.acceptFolderDrop({folder_ / "a.txt"}));
  EXPECT_FALSE(view.acceptFolderDrop({folder_, home_.path() / "Other"}));
  EXPECT_FALSE(view.acceptFolderDrop({home_.path() / "missing"}));
  // Pumping with a predicate that is never true simply runs the queue for 0.05 s, confirming that
  // no refused drop posted a load.
  EXPECT_FALSE(testing_support::pumpMainQueueUntil([] { return false; }, 0.05));
  EXPECT_EQ(state->folder, nullptr);
  EXPECT_TRUE(sink_->events().empty());

  EXPECT_TRUE(view.acceptFolderDrop({folder_}));
  // Acceptance only posts the load, so the folder is still unset until the main queue runs.
  EXPECT_EQ(state->folder, nullptr);  // not before the main queue turns
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return state->folder != nullptr; }));
  EXPECT_EQ(state->folder->name(), "Photos");
  EXPECT_EQ(state->folder->rootURL(), folder_);
  ASSERT_TRUE(state->bookmark.has_value());
  // In this environment the bookmark's bytes are expected to equal the folder path's string.
  EXPECT_EQ(state->bookmark->vector(), platform::Data::fromString(folder_.string()).vector());
  auto drops = eventsNamed("drop_folder");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].parameters["screen_name"], Value("reorg_step_1"));
  // Sub and Sub/Nested give 2 folders; the 2 top-level files plus the 4 below them give 6.
  EXPECT_EQ(drops[0].parameters["load_sub_folder_cnt"], Value(2));
  EXPECT_EQ(drops[0].parameters["load_file_total_cnt"], Value(6));
  EXPECT_EQ(view.summaryText(Reorg1View::kSummaryFormat), "Loaded 6 files in Photos folder");
}

TEST_F(ReorgScreensTest, EmptyFolderLoadsWithZeroCounts) {
  auto state = std::make_shared<FolderDropState>();
  // Called directly, the load runs at once, without pumping, and an empty folder still yields a
  // non-null tree.
  folderDropScreen(state).loadDroppedFolder(folder_);
  ASSERT_NE(state->folder, nullptr);
  auto drops = eventsNamed("drop_folder");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].parameters["load_sub_folder_cnt"], Value(0));
  EXPECT_EQ(drops[0].parameters["load_file_total_cnt"], Value(0));
  EXPECT_EQ(folderDropScreen(state).summaryText(Reorg1View::kSummaryFormat),
            "Loaded 0 files in Photos folder");
}

TEST_F(ReorgScreensTest, BookmarkOfAMissingFolderIsNothingAndSaysWhy) {
  testing::internal::CaptureStdout();
  // A missing folder gives no bookmark; the check below uses rfind(…, 0) == 0 as a starts-with
  // test and expects exactly one printed line.
  EXPECT_EQ(Reorg1View::createFolderBookmark(home_.path() / "gone"), std::nullopt);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Error creating bookmark: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(ReorgScreensTest, DropScreenWidgetTakesOneFolderAndShowsItsTree) {
  file("a.txt");
  file("Sub/b.txt");
  auto state = std::make_shared<FolderDropState>();
  Reorg1ViewWidget screen(folderDropScreen(state));
  screen.resize(585, 381);
  screen.show();
  // Before a folder is loaded only the drop zone shows, and only the first sidebar step is active.
  EXPECT_TRUE(screen.dropZone()->isVisible());
  EXPECT_FALSE(screen.summary()->isVisible());
  EXPECT_FALSE(screen.tree()->isVisible());
  EXPECT_FALSE(screen.nextButton()->isVisible());
  EXPECT_EQ(activeSteps(screen.sidebar()), (std::vector<bool>{true, false, false}));

  // Each refused drop is refused at drag-enter as well as at the drop, so the pointer never
  // signals that the zone would take it.
  EXPECT_EQ(dropOn(screen.dropZone(), {folder_ / "a.txt"}), std::make_pair(false, false));
  EXPECT_EQ(dropOn(screen.dropZone(), {folder_, folder_ / "Sub"}), std::make_pair(false, false));
  EXPECT_EQ(dropOn(screen.dropZone(), {folder_}), std::make_pair(true, true));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return state->folder != nullptr; }));
  // The state changed behind the bindings, so the widget is refreshed by hand before its
  // visibility is checked.
  screen.refresh();
  EXPECT_FALSE(screen.dropZone()->isVisible());
  EXPECT_TRUE(screen.summary()->isVisible());
  EXPECT_EQ(screen.summary()->label()->text(), "Loaded 2 files in Photos folder");
  ASSERT_NE(screen.tree()->folderView(), nullptr);
  EXPECT_EQ(screen.tree()->folderView()->folder(), state->folder);
  EXPECT_TRUE(screen.reselectButton()->isEnabled());
  EXPECT_TRUE(screen.nextButton()->isEnabled());
  // The Next button carries BlueButtonStyle{false} here, and BlueButtonStyle{true} while a request
  // runs, as checked below.
  EXPECT_EQ(screen.nextButton()->buttonStyle(), look::ButtonStyle(look::BlueButtonStyle{false}));
  EXPECT_EQ(eventsNamed("drop_folder").size(), 1u);
}

// Sends a press and then a release directly to the widget, bypassing focus routing.
void pressKey(QWidget* target, Qt::Key key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &release);
}

// A click as the window system delivers it: to the window, which finds the widget under the
// pointer.
void clickInWindow(QWidget& window, QPoint at) {
  // The events go to the QWindow rather than to a widget, so Qt itself picks the widget under the
  // point; this is what lets the sheet overlay catch clicks meant for what lies behind it.
  const QPointF local(at);
  const QPointF global = window.mapToGlobal(local);
  QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(window.windowHandle(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.windowHandle(), &release);
}

QRect rectIn(QWidget& window, QWidget* widget) {
  return QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
}

TEST_F(ReorgScreensTest, ProgressSheetFollowsTheRequestAndItsButtonsFireOnce) {
  auto state = std::make_shared<FolderDropState>();
  state->folder = tree({"a"});
  Reorg1View view = folderDropScreen(state);
  int clears = 0, nexts = 0, cancels = 0;
  view.clearAction = [&] { ++clears; };
  // Next marks the state as processing, standing in for a request that starts.
  view.nextAction = [&] {
    ++nexts;
    state->processing = true;
  };
  view.cancelReorg = [&] {
    ++cancels;
    state->processing = false;
  };
  Reorg1ViewWidget screen(view);
  screen.show();
  EXPECT_FALSE(screen.progressSheet()->isVisible());
  screen.reselectButton()->click();
  screen.nextButton()->click();
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(nexts, 1);

  struct Step {
    double progress;
    int bar;
    const char* text;
  };
  for (const Step& step :
       {Step{0.0, 0, "Reading the file names..."},
        Step{0.45, 450, "Dissembling the folder structure..."},
        Step{0.9, 900, "Grouping the new sub folders..."}, Step{1.0, 1000, "Completed!"}}) {
    // The bar runs from 0 to 1000, so a progress of 0.45 shows as 450.
    state->progress = step.progress;
    screen.refresh();
    EXPECT_TRUE(screen.progressSheet()->isVisible());
    EXPECT_EQ(screen.progressBar()->value(), step.bar);
    EXPECT_EQ(screen.progressLabel()->text(), step.text);
  }
  EXPECT_FALSE(screen.reselectButton()->isEnabled());
  EXPECT_FALSE(screen.nextButton()->isEnabled());
  EXPECT_EQ(screen.nextButton()->buttonStyle(), look::ButtonStyle(look::BlueButtonStyle{true}));
  // A click on the disabled Next button does not reach nextAction, so the count stays at 1.
  screen.nextButton()->click();
  EXPECT_EQ(nexts, 1);

  // Escape does not take the panel down; only the request's end or Cancel does.
  pressKey(screen.cancelButton(), Qt::Key_Escape);
  EXPECT_TRUE(screen.progressSheet()->isVisible());
  screen.cancelButton()->click();
  EXPECT_EQ(cancels, 1);
  // cancelReorg cleared processing, but the sheet only goes down once the widget is refreshed.
  screen.refresh();
  EXPECT_FALSE(screen.progressSheet()->isVisible());
  EXPECT_TRUE(screen.nextButton()->isEnabled());
}

// While a request runs the panel is a sheet: the screen around it is painted dimmed, the
// panel is painted whole at its size, and clicks and keys stay with it.
TEST_F(ReorgScreensTest, ProgressSheetDimsTheScreenBehindAndKeepsItsInput) {
  auto state = std::make_shared<FolderDropState>();
  state->folder = tree({"a.txt", "Sub/b.txt"});
  Reorg1View view = folderDropScreen(state);
  int clears = 0, switches = 0, cancels = 0;
  view.clearAction = [&] { ++clears; };
  view.switchMode = [&] { ++switches; };
  view.cancelReorg = [&] { ++cancels; };
  Reorg1ViewWidget screen(view);
  screen.resize(585, 381);
  screen.show();
  QLabel* title = nullptr;
  for (QLabel* label : screen.findChildren<QLabel*>()) {
    if (label->text() == "Drop folder") title = label;
  }
  ASSERT_NE(title, nullptr);
  ASSERT_FALSE(screen.sidebar()->buttons().empty());
  QWidget* fileRename = screen.sidebar()->buttons().front();
  // Without the sheet the same clicks reach the screen.
  clickInWindow(screen, rectIn(screen, screen.reselectButton()).center());
  clickInWindow(screen, rectIn(screen, fileRename).center());
  ASSERT_EQ(clears, 1);
  ASSERT_EQ(switches, 1);
  const QImage before = screen.grab().toImage();

  state->processing = true;
  screen.refresh();
  ASSERT_TRUE(screen.progressSheet()->isVisible());
  const QImage after = screen.grab().toImage();
  ASSERT_EQ(after.size(), screen.size());
  const QRect panel = rectIn(screen, screen.progressSheet());

  // Brighter than white once dimmed is only the panel, painted at least 260 × 215.
  const int dimmedWhite = static_cast<int>(255 * (1 - SheetWidget::kDimming)) + 1;
  QRect bright;
  for (int y = 0; y < after.height(); ++y) {
    for (int x = 0; x < after.width(); ++x) {
      // OR-ing one-pixel rects builds the bounding box of every bright pixel.
      if (qGray(after.pixel(x, y)) > dimmedWhite) bright |= QRect(x, y, 1, 1);
    }
  }
  EXPECT_GE(bright.width(), 260);
  EXPECT_GE(bright.height(), 215);
  EXPECT_TRUE(panel.contains(bright)) << bright.x() << "," << bright.y();
  // Every pixel around it is darker than before, the title's included, which the panel
  // leaves in sight; only the buttons, now drawn disabled, are left out.
  EXPECT_FALSE(panel.intersects(rectIn(screen, title)));
  const QRect buttons =
      rectIn(screen, screen.reselectButton()) | rectIn(screen, screen.nextButton());
  int compared = 0, dimmed = 0;
  for (int y = 0; y < after.height(); ++y) {
    for (int x = 0; x < after.width(); ++x) {
      const int was = qGray(before.pixel(x, y));
      // Panel and button pixels are skipped, and so are near-black pixels below gray 40, which
      // cannot fall visibly further.
      if (panel.contains(x, y) || buttons.contains(x, y) || was < 40) continue;
      ++compared;
      // A pixel counts as dimmed when its gray value falls to at most 80% of what it was before.
      if (qGray(after.pixel(x, y)) <= was * 0.8) ++dimmed;
    }
  }
  // At 585 × 381, about 223,000 pixels, this threshold makes the dimming check cover most of the
  // screen.
  EXPECT_GT(compared, 100000);
  EXPECT_EQ(dimmed, compared);

  // Clicks behind the sheet land on it; on "Cancel" they go through.
  for (const QPoint at :
       {rectIn(screen, screen.reselectButton()).center(), rectIn(screen, fileRename).center(),
        rectIn(screen, screen.summary()).center(), rectIn(screen, title).center(),
        rectIn(screen, screen.tree()).topRight() + QPoint(-12, 12)}) {
    ASSERT_FALSE(panel.contains(at)) << at.x() << "," << at.y();
    // childAt at each point returns the sheet, so the clicks below land on it and the clear and
    // switch counts stay at 1.
    EXPECT_EQ(screen.childAt(at), screen.sheet());
    clickInWindow(screen, at);
  }
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(switches, 1);
  // The keyboard is the panel's: Tab goes round its controls, Escape changes nothing.
  EXPECT_EQ(screen.focusWidget(), screen.cancelButton());
  // Tab and Backtab leave the focus on Cancel, so keyboard focus does not leave the panel for the
  // screen behind it.
  for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
    pressKey(screen.cancelButton(), key);
    EXPECT_EQ(screen.focusWidget(), screen.cancelButton()) << key;
  }
  pressKey(screen.cancelButton(), Qt::Key_Escape);
  EXPECT_TRUE(screen.progressSheet()->isVisible());
  clickInWindow(screen, rectIn(screen, screen.cancelButton()).center());
  EXPECT_EQ(cancels, 1);

  // Down again, the screen is as bright and as reachable as before.
  state->processing = false;
  screen.refresh();
  EXPECT_FALSE(screen.sheet()->isVisible());
  // Once the sheet is down, the corner pixel matches the image taken before the sheet appeared,
  // and the reselect button receives clicks again.
  EXPECT_EQ(screen.grab().toImage().pixel(5, 5), before.pixel(5, 5));
  clickInWindow(screen, rectIn(screen, screen.reselectButton()).center());
  EXPECT_EQ(clears, 2);
}

// --- Tree views --------------------------------------------------------------------------

TEST_F(ReorgScreensTest, TreeOpensFullyExpandedWithFoldersBeforeFiles) {
  auto root = tree({"z.txt", "Top/Inner/a.txt", "B/same.txt", "C/same.txt"});
  // Sub-folder views follow the order in which tree() added them: Top, B, C.
  FolderView view(root, true);
  view.show();
  EXPECT_EQ(view.nameLabel()->text(), "Photos");
  ASSERT_EQ(view.subFolderViews().size(), 3u);
  ASSERT_EQ(view.fileViews().size(), 1u);
  EXPECT_EQ(view.fileViews()[0]->text(), "z.txt");
  // Sub-folders come first in the outline, whatever their names.
  EXPECT_LT(view.subFolderViews()[2]->geometry().top(), view.fileViews()[0]->geometry().top());

  SubFolderView* top = view.subFolderViews()[0];
  ASSERT_EQ(top->subFolderViews().size(), 1u);
  SubFolderView* inner = top->subFolderViews()[0];
  ASSERT_EQ(inner->fileViews().size(), 1u);
  FileView* leaf = inner->fileViews()[0];
  for (FolderRowsView* folder :
       {static_cast<FolderRowsView*>(&view), static_cast<FolderRowsView*>(top),
        static_cast<FolderRowsView*>(inner)}) {
    EXPECT_TRUE(folder->isExpanded());
  }
  EXPECT_TRUE(leaf->isVisible());
  // Each level one step further in.
  auto x = [&](QWidget* widget) { return widget->mapTo(&view, QPoint()).x(); };
  EXPECT_LT(x(view.disclosureButton()), x(top->disclosureButton()));
  EXPECT_LT(x(top->disclosureButton()), x(inner->disclosureButton()));
  // The 15-pixel allowance permits the leaf row to start slightly left of where its own indent
  // would be, while it must still lie past inner's disclosure button.
  EXPECT_LT(x(inner->disclosureButton()), x(leaf) + 15);
  EXPECT_EQ(leaf->height(), 20);
  // Same names apart, under their own folders.
  EXPECT_EQ(view.subFolderViews()[1]->fileViews()[0]->file()->relativePath(), "B/same.txt");
  EXPECT_EQ(view.subFolderViews()[2]->fileViews()[0]->file()->relativePath(), "C/same.txt");

  // Collapsing the root hides every row below it; expanding it again restores the state the inner
  // folders had before.
  view.disclosureButton()->click();
  EXPECT_FALSE(view.isExpanded());
  EXPECT_FALSE(leaf->isVisible());
  EXPECT_FALSE(top->isVisible());
  view.disclosureButton()->click();
  EXPECT_TRUE(leaf->isVisible());
  EXPECT_TRUE(inner->isExpanded());
}

TEST_F(ReorgScreensTest, RedrawOfTheSameTreeKeepsExpansionByRelativePath) {
  auto root = tree({"A/a.txt", "B/b.txt"});
  FolderTreeArea area;
  // setFolder is passed the same root again after a change, to check that the existing views are
  // reused.
  area.setFolder(root);
  FolderView* view = area.folderView();
  SubFolderView* b = view->subFolderViews()[1];
  b->setExpanded(false);
  FileView* row = b->fileViews()[0];
  area.setFolder(root);
  // The same FileView pointer shows that a redraw of an unchanged tree reuses rows rather than
  // rebuilding them.
  EXPECT_EQ(b->fileViews()[0], row);  // a redraw of the same files keeps their rows

  root->subFolders().erase(root->subFolders().begin());
  addFile(*root, "C/c.txt");
  area.setFolder(root);
  ASSERT_EQ(area.folderView(), view);
  ASSERT_EQ(view->subFolderViews().size(), 2u);
  // Once A is removed, B moves to index 0 and stays collapsed, keyed by its relative path, while
  // the new C opens expanded.
  EXPECT_EQ(view->subFolderViews()[0], b);
  EXPECT_FALSE(b->isExpanded());
  EXPECT_TRUE(view->subFolderViews()[1]->isExpanded());
  EXPECT_EQ(view->subFolderViews()[1]->nameLabel()->text(), "C");

  // Another tree is drawn anew, fully expanded.
  area.setFolder(tree({"B/b.txt"}));
  EXPECT_NE(area.folderView(), view);
  EXPECT_TRUE(area.folderView()->subFolderViews()[0]->isExpanded());
  area.setFolder(nullptr);
  EXPECT_EQ(area.folderView(), nullptr);
}

TEST_F(ReorgScreensTest, FileRowsTogglePreviewOfTheirSource) {
  // installPanel records each preview-panel call as a pair: a flag and an optional path.
  auto recorder = installPanel();
  auto root = tree({"A/a.txt", "B/b.txt"});
  // As the screens do when they come up.
  QuickLookPreviewHelper::attachPreviewPanel();
  FolderView view(root, true);
  FileView* a = view.subFolderViews()[0]->fileViews()[0];
  FileView* b = view.subFolderViews()[1]->fileViews()[0];
  // Clicking a opens a's preview; the first click on b, while it is up, records a false call; the
  // second click opens b. The paths come from tree(), so no files need to exist.
  a->click();
  b->click();
  b->click();
  ASSERT_EQ(recorder->calls.size(), 3u);
  EXPECT_EQ(recorder->calls[0],
            std::make_pair(true, std::optional<fs::path>("/data/Photos/A/a.txt")));
  EXPECT_FALSE(recorder->calls[1].first);
  EXPECT_EQ(recorder->calls[2],
            std::make_pair(true, std::optional<fs::path>("/data/Photos/B/b.txt")));
}

// --- Preview and finished screens --------------------------------------------------------

TEST_F(ReorgScreensTest, PreviewScreenShowsTheTreeOrTheErrorWithRetry) {
  auto held = std::make_shared<std::shared_ptr<VirtualFolder>>(tree({"a", "Docs/b", "others/c"}));
  int retries = 0, applies = 0, cancels = 0;
  Reorg2View view;
  view.aiFolder = bindTree(held);
  view.retryAction = [&] { ++retries; };
  view.applyAction = [&] { ++applies; };
  view.cancelReorg = [&] { ++cancels; };
  Reorg2ViewWidget screen(view);
  screen.show();
  // The preview screen has its first two sidebar steps active and no sidebar buttons.
  EXPECT_EQ(activeSteps(screen.sidebar()), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(screen.sidebar()->buttons().empty());
  EXPECT_TRUE(screen.banner()->isVisible());
  EXPECT_EQ(screen.banner()->label()->text(), "3 files restructured into 2 new folders!");
  EXPECT_TRUE(screen.tree()->isVisible());
  EXPECT_FALSE(screen.errorLabel()->isVisible());
  EXPECT_FALSE(screen.retryButton()->isVisible());
  EXPECT_EQ(screen.applyButton()->buttonStyle(), look::ButtonStyle(look::BlueButtonStyle{false}));
  // Back calls cancelReorg, Reorganize calls retryAction, and Apply calls applyAction, one call
  // each.
  screen.backButton()->click();
  screen.reorganizeButton()->click();
  screen.applyButton()->click();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(applies, 1);

  *held = nullptr;
  screen.refresh();
  EXPECT_TRUE(screen.errorLabel()->isVisible());
  EXPECT_EQ(screen.errorLabel()->text(), "Error occurs, please retry");
  EXPECT_FALSE(screen.banner()->isVisible());
  EXPECT_FALSE(screen.tree()->isVisible());
  EXPECT_FALSE(screen.backButton()->isVisible());
  EXPECT_FALSE(screen.applyButton()->isVisible());
  ASSERT_TRUE(screen.retryButton()->isVisible());
  screen.retryButton()->click();
  EXPECT_EQ(retries, 2);
}

TEST_F(ReorgScreensTest, FinishedScreenShowsTheAppliedTreeOrTheErrorAlone) {
  auto held = std::make_shared<std::shared_ptr<VirtualFolder>>(tree({"Docs/b"}));
  int retries = 0, restarts = 0;
  Reorg3View view;
  view.appliedFolder = bindTree(held);
  view.retryAction = [&] { ++retries; };
  view.restartAction = [&] { ++restarts; };
  Reorg3ViewWidget screen(view);
  screen.show();
  // All three steps are active on the finished screen, and the banner counts the applied tree's
  // single new folder.
  EXPECT_EQ(activeSteps(screen.sidebar()), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(screen.titleLabel()->isVisible());
  EXPECT_EQ(screen.banner()->label()->text(), "1 files restructured into 1 new folders!");
  EXPECT_FALSE(screen.retryButton()->isVisible());
  screen.startOverButton()->click();
  EXPECT_EQ(restarts, 1);

  *held = nullptr;
  screen.refresh();
  EXPECT_FALSE(screen.titleLabel()->isVisible());
  EXPECT_FALSE(screen.banner()->isVisible());
  EXPECT_FALSE(screen.startOverButton()->isVisible());
  EXPECT_TRUE(screen.errorLabel()->isVisible());
  EXPECT_EQ(screen.errorLabel()->text(), "Error occurs, please retry");
  screen.retryButton()->click();
  EXPECT_EQ(retries, 1);
}

}  // namespace
