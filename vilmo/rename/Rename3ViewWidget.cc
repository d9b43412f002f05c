/*
 * Builds and refreshes the Qt widgets of the rename results screen from a Rename3View value. The
 * constructor lays out a title, a column header and a list of two-line rows, then a bottom bar
 * with the feedback panel and the revoke-all and start-over buttons. Clicks either call an action
 * of the view directly or go through act(), which runs a view method on a copy and keeps only its
 * feedback state. refresh() rebuilds rows only when their count changes and otherwise lets each
 * row skip an unchanged result.
 */
#include "vilmo/rename/Rename3ViewWidget.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "vilmo/rename/FileListArea.h"
#include "vilmo/rename/PlainButton.h"
#include "vilmo/rename/RenameScreens.h"
#include "vilmo/widgets/ElidedLabel.h"
#include "vilmo/widgets/SidebarWidget.h"
#include "vilmo/widgets/StyledButton.h"
#include "vilmo/widgets/Theme.h"

namespace {

// Shared by every row panel and the feedback panel.
constexpr double kResultsCornerRadius = 5;
// The results block's padding on every edge; the list reaches 10 into it on the left.
constexpr int kResultsPadding = 10;

// The view's sizes become ints here, dropping any fraction, since Qt sizes are whole pixels.
int resultsIconSize() { return static_cast<int>(Rename3View::kIconSize); }
int lineHeight() { return static_cast<int>(Rename3View::kRowLineHeight); }

// Every icon button of the screen gets this one icon size: a row's revoke button, both thumbs and
// the form button.
PlainButton* resultsIconButton(const std::string& imageName, QWidget* parent) {
  auto* button = new PlainButton(parent);
  button->setIconLabel(imageName, resultsIconSize());
  return button;
}

// The panel's layout: a spacer, the text over the thumbs, a spacer, the form button.
enum FeedbackSlot { kLeadingSpace = 0, kAsking = 1, kTrailingSpace = 2 };

}  // namespace

// The background depends on the index, so a row stays tied to its position; rebuildRows makes
// fresh rows rather than moving existing ones.
Rename3RowWidget::Rename3RowWidget(std::size_t index, QWidget* parent)
    : RoundedPanel(fileRowBackground(index), kResultsCornerRadius, parent), index_(index) {
  auto* lines = new QVBoxLayout(this);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(0);

  auto* oldLine = new QWidget(this);
  oldLine->setFixedHeight(lineHeight());
  auto* old = new QHBoxLayout(oldLine);
  old->setContentsMargins(0, 0, 0, 0);
  oldName_ = new PlainButton(oldLine);
  oldName_->setObjectName(QStringLiteral("oldName"));
  oldName_->setPadding(QMargins(15, 1, 8, 1));
  old->addWidget(oldName_, 0, Qt::AlignLeft | Qt::AlignVCenter);
  old->addStretch(1);
  lines->addWidget(oldLine);

  auto* newLine = new RoundedPanel({look::ColorRole::Accent, 0.1}, 0, this);
  newLine->setFixedHeight(lineHeight());
  auto* applied = new QHBoxLayout(newLine);
  applied->setContentsMargins(0, 0, 0, 0);
  applied->setSpacing(0);
  auto* names = new QHBoxLayout;
  // The same padding as the old name's line above, so the old name and the arrow start at one left
  // edge.
  names->setContentsMargins(15, 1, 8, 1);
  names->setSpacing(4);
  arrow_ = new QLabel(QString::fromUtf8(Rename3View::kArrow), newLine);
  arrow_->setFont(look::displayFont(13, true));
  look::setTextColor(arrow_, {look::ColorRole::Accent});
  names->addWidget(arrow_);
  newName_ = new ElidedLabel(newLine);
  newName_->setObjectName(QStringLiteral("newName"));
  newName_->setFont(look::displayFont(13, true));
  look::setTextColor(newName_, {look::ColorRole::Primary});
  // A faint shadow at zero offset around the new name; the effect is parented to the label.
  auto* shadow = new QGraphicsDropShadowEffect(newName_);
  shadow->setColor(look::resolveColor({look::ColorRole::Primary, 0.05}, newName_->palette()));
  shadow->setBlurRadius(0.5);
  shadow->setOffset(0, 0);
  newName_->setGraphicsEffect(shadow);
  names->addWidget(newName_);
  applied->addLayout(names);
  revoke_ = resultsIconButton(Rename3View::kRevokeIcon, newLine);
  revoke_->setPadding(QMargins(3, 0, 3, 0));
  applied->addWidget(revoke_);
  // The trailing stretch keeps the revoke button right after the name instead of at the far edge.
  applied->addStretch(1);
  lines->addWidget(newLine);
}

void Rename3RowWidget::display(const RenameResult& row, bool showsRevoke) {
  // refresh() calls display() for every row each time, so this check keeps an unchanged row from
  // resetting its labels and font.
  if (shownRow_ == row && shownRevoke_ == showsRevoke) return;
  shownRow_ = row;
  shownRevoke_ = showsRevoke;
  oldName_->setLabel(QString::fromStdString(row.oldName), look::displayFont(13, true),
                     {look::ColorRole::Primary});
  newName_->setText(QString::fromStdString(row.newName));
  revoke_->setVisible(showsRevoke);
}

Rename3ViewWidget::Rename3ViewWidget(Rename3View view, QWidget* parent)
    : TwoColumnScreen(new SidebarWidget(view.sidebar()), true, parent), view_(std::move(view)),
      sidebar_(static_cast<SidebarWidget*>(leftColumn())) {
  QWidget* main = mainColumn()->parentWidget();
  QVBoxLayout* column = mainColumn();

  auto* results = new QVBoxLayout;
  // No left margin: the list runs to the block's left edge, while the title and header take
  // kResultsPadding as their own margin.
  results->setContentsMargins(0, kResultsPadding, kResultsPadding, kResultsPadding);
  results->setSpacing(8);
  QLabel* title = addTitle(Rename3View::kTitle);
  // addTitle puts the title in the main column; it is taken out again so that it sits inside the
  // results block above the header.
  column->removeWidget(title);
  title->setContentsMargins(kResultsPadding, 0, 0, 0);
  results->addWidget(title);
  auto* header = new QLabel(look::localized(Rename3View::kColumnHeader), main);
  header->setFont(look::displayFont(13, true));
  header->setContentsMargins(kResultsPadding, 0, 0, 0);
  look::setTextColor(header, {look::ColorRole::Primary, 0.25});
  results->addWidget(header);
  rowList_ = new FileListArea(main);
  rowList_->setObjectName(QStringLiteral("rowList"));
  results->addWidget(rowList_, 1);
  // Stretch 1 gives the results block all spare height, leaving the bottom bar at its natural
  // size.
  column->addLayout(results, 1);

  auto* bottomBar = new QHBoxLayout;
  bottomBar->setContentsMargins(15, 0, 0, 0);
  bottomBar->setSpacing(8);

  feedbackPanel_ = new RoundedPanel({look::ColorRole::White, 0.25}, kResultsCornerRadius, main);
  feedbackPanel_->setObjectName(QStringLiteral("feedbackPanel"));
  feedbackPanel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* panel = new QHBoxLayout(feedbackPanel_);
  panel->setContentsMargins(15, 3, 8, 3);
  // Item 0, kLeadingSpace: refresh() sets stretches by index, so the order of these additions must
  // match FeedbackSlot.
  panel->addStretch(1);
  asking_ = new QWidget(feedbackPanel_);
  auto* askingColumn = new QVBoxLayout(asking_);
  askingColumn->setContentsMargins(0, 0, 0, 0);
  askingColumn->setSpacing(2);
  feedbackText_ = new QLabel(asking_);
  feedbackText_->setFont(look::displayFont(10, false));
  look::setTextColor(feedbackText_, {look::ColorRole::Primary, 0.5});
  askingColumn->addWidget(feedbackText_);
  auto* thumbs = new QHBoxLayout;
  thumbs->setSpacing(4);
  thumbsUp_ = resultsIconButton(Rename3View::kThumbsUpIcon, asking_);
  thumbsDown_ = resultsIconButton(Rename3View::kThumbsDownIcon, asking_);
  thumbs->addWidget(thumbsUp_);
  thumbs->addWidget(thumbsDown_);
  thumbs->addStretch(1);
  askingColumn->addLayout(thumbs);
  panel->addWidget(asking_, 0, Qt::AlignBottom);
  // Item 2, kTrailingSpace: it starts at 0 and takes the stretch from the leading spacer once
  // feedback is given.
  panel->addStretch(0);
  formButton_ = resultsIconButton(Rename3View::kFormIcon, feedbackPanel_);
  panel->addWidget(formButton_, 0, Qt::AlignVCenter);
  bottomBar->addWidget(feedbackPanel_, 1, Qt::AlignBottom);

  revokeAllButton_ =
      new StyledButton(look::localized(Rename3View::kRevokeAll), look::WhiteButtonStyle{}, main);
  revokeAllButton_->setLabelColor(look::ColorSpec{look::ColorRole::Primary});
  bottomBar->addWidget(revokeAllButton_, 0, Qt::AlignBottom);
  startOverButton_ = new StyledButton(look::localized(Rename3View::kStartOver),
                                      look::BlueButtonStyle{false}, main);
  startOverButton_->setLabelColor(look::ColorSpec{look::ColorRole::White});
  bottomBar->addWidget(startOverButton_, 0, Qt::AlignBottom);
  column->addLayout(bottomBar);

  // Rating goes through act(), so only feedbackGiven and feedbackText come back from the copy, and
  // the panel is refreshed at once.
  connect(thumbsUp_, &QAbstractButton::clicked, this,
          [this] { act([](Rename3View& v) { v.rateResults(true); }); });
  connect(thumbsDown_, &QAbstractButton::clicked, this,
          [this] { act([](Rename3View& v) { v.rateResults(false); }); });
  connect(formButton_, &QAbstractButton::clicked, this, [] { openFeedbackForm(); });
  // The action is copied before it runs, as in revoke(), since running it may replace view_ and
  // the closure it came from.
  connect(revokeAllButton_, &QAbstractButton::clicked, this, [this] {
    auto action = view_.revokeAllAction;
    if (action) action();
  });
  connect(startOverButton_, &QAbstractButton::clicked, this, [this] {
    auto action = view_.renameAgainAction;
    if (action) action();
  });
  refresh();
}

void Rename3ViewWidget::setView(Rename3View view) {
  // The incoming view inherits the answer from the one shown, so a redraw does not ask for
  // feedback again.
  view.keepScreenState(view_);
  view_ = std::move(view);
  refresh();
}

void Rename3ViewWidget::act(const std::function<void(Rename3View&)>& action) {
  // The action works on a copy; view_ takes back only the feedback fields, so anything else the
  // action changes on the copy is dropped.
  Rename3View view = view_;
  action(view);
  view_.keepScreenState(view);
  refresh();
}

void Rename3ViewWidget::rebuildRows(std::size_t count) {
  // Old rows leave the list before new ones are made; each new row goes in at its own index, and
  // its buttons capture that index.
  for (Rename3RowWidget* row : rows_) rowList_->removeRow(row);
  rows_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    auto* row = new Rename3RowWidget(i, nullptr);
    rowList_->insertRow(static_cast<int>(i), row);
    rows_.push_back(row);
    connect(row->oldNameButton(), &QAbstractButton::clicked, this,
            [this, i] { act([i](Rename3View& v) { v.togglePreview(i); }); });
    connect(row->revokeButton(), &QAbstractButton::clicked, this,
            [this, i] { act([i](Rename3View& v) { v.revoke(i); }); });
  }
}

void Rename3ViewWidget::refresh() {
  // Until the view carries results, the rows and the feedback panel keep whatever they last
  // showed.
  if (!view_.renameResults) return;
  std::vector<RenameResult> results = view_.renameResults.get();
  // A changed count rebuilds every row, so three rows becoming four makes four new widgets; an
  // equal count reuses them all.
  if (results.size() != rows_.size()) rebuildRows(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    rows_[i]->display(results[i], view_.showsRevokeControls());
  }

  // Asking sits at the trailing end; once answered, the text leads and the link trails.
  auto* panel = static_cast<QHBoxLayout*>(feedbackPanel_->layout());
  // Before an answer, stretch 1 against 0 pushes the text and thumbs to the right; after it, 0
  // against 1 leaves the text at the left with the form button.
  panel->setStretch(kLeadingSpace, view_.feedbackGiven ? 0 : 1);
  panel->setStretch(kTrailingSpace, view_.feedbackGiven ? 1 : 0);
  feedbackText_->setText(look::localized(view_.feedbackText));
  // The thumbs and the form button never show together: an answer hides both thumbs and shows the
  // form button.
  thumbsUp_->setVisible(!view_.feedbackGiven);
  thumbsDown_->setVisible(!view_.feedbackGiven);
  formButton_->setVisible(view_.feedbackGiven);

  // The same flag that shows each row's revoke button in display() governs revoking them all.
  revokeAllButton_->setVisible(view_.showsRevokeControls());
}
