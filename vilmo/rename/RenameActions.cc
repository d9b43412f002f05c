#include "vilmo/rename/RenameActions.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <numeric>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/files.h"
#include "vilmo/ContentView/ContentView.h"
#include "vilmo/UsageEvents.h"
#include "vilmo/rename/PathText.h"
#include "vilmo/rename/RenameRequest.h"

namespace {

using Path = std::filesystem::path;

// The index of the first row of the file, if any.
std::optional<std::size_t> rowOf(const std::vector<RenameResult>& rows, const Path& url) {
  const auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const RenameResult& row) { return row.url == url; });
  if (it == rows.end()) return std::nullopt;
  return static_cast<std::size_t>(it - rows.begin());
}

platform::Dictionary screenParameters(const ContentView& view) {
  return {{usage_event::kScreenName, renameScreenName(view.currentStep())}};
}

// Anything at all occupies the name, also a link that points nowhere. A name that cannot be
// examined counts as free: the move itself then fails, and it never replaces anything.
bool isTaken(const Path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool isUsableName(const std::string& name, RenameNames names) {
  return isValidFileName(name) && (names == RenameNames::Restored || !isPlaceholderName(name));
}

// The name tried at `counter`: the new name itself at 0, else with "_" and the counter, then
// the extension. Written over `candidate`, whose storage the walk keeps from file to file.
void writeCandidateName(std::string& candidate, const std::string& name, std::string_view extension,
                        int counter) {
  candidate.assign(name);
  if (counter != 0) {
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, counter);
    candidate.push_back('_');
    candidate.append(digits, written.ptr);
  }
  if (!extension.empty()) {
    candidate.push_back('.');
    candidate.append(extension);
  }
}

// The indices of `count` items in the order of their paths (`pathOf(i)`), items of one path in
// their own order.
template <typename PathOf> std::vector<std::size_t> orderByPath(std::size_t count, PathOf pathOf) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pathLess(pathOf(a), pathOf(b)); });
  return order;
}

// The walk's moves, in the order of its rows, as a map where a later row of the same file
// wins. Inserted in the map's own order, each entry is placed by one comparison instead of a
// search down the tree.
RenameURLMap mapOfMoves(std::vector<std::pair<Path, Path>> moves) {
  RenameURLMap map;
  for (const std::size_t i :
       orderByPath(moves.size(), [&](std::size_t i) -> const Path& { return moves[i].first; })) {
    map.insert_or_assign(map.end(), std::move(moves[i].first), std::move(moves[i].second));
  }
  return map;
}

// The walk's lines for standard output, handed on in large pieces and flushed once at the
// end: a write to the console per line, on the main thread, would cost about what the move
// it reports costs.
class WalkLog {
 public:
  WalkLog& operator<<(std::string_view text) {
    text_.append(text);
    if (text_.size() >= kPiece) handOn();
    return *this;
  }
  WalkLog& operator<<(char c) { return *this << std::string_view(&c, 1); }

  void finish() {
    handOn();
    std::cout.flush();
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  void handOn() {
    std::cout.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }

  std::string text_;
};

// Where one walk goes on looking for a free name for a (folder, name, extension). A file
// given a taken name tries "_1", "_2", ... in turn; starting each search from 1 would make a
// batch given one name cost the square of its size, so the walk remembers the lowest counter
// not known to be taken. A file the walk moves away frees its name, which may be one of the
// counters passed over (or, for a document package, a whole folder of them); the search then
// starts there again, so every file gets the name a search from 1 would give it. Folders are
// keyed by their path's text, which compares far faster than a path, and hold their searches
// by name and extension (neither can hold NUL, which joins them); the keys are written over
// storage kept from file to file.
class FreeNames {
 public:
  // The counter where the search for the name starts; the walk sets it to where the next
  // search is to start.
  int& next(std::string_view directory, std::string_view name, std::string_view extension) {
    auto folder = folders_.find(directory);
    if (folder == folders_.end()) folder = folders_.try_emplace(std::string(directory)).first;
    return folder->second.try_emplace(key(name, extension), 0).first->second;
  }

  // A file moved away from `source`, the name `file` in `directory` (once next() is up to
  // date).
  void freed(std::string_view source, std::string_view directory, std::string_view file) {
    // Names inside a folder that moved away: searched afresh. The names further down sort
    // apart from its own, after names such as "source-1" or "source.d".
    if (const auto folder = folders_.find(source); folder != folders_.end()) {
      folders_.erase(folder);
    }
    below_.assign(source).push_back('/');
    auto folder = folders_.lower_bound(std::string_view(below_));
    while (folder != folders_.end() && folder->first.starts_with(below_)) {
      folder = folders_.erase(folder);
    }
    // The name itself is a candidate of the whole name without extension, or of the part
    // before its last "." with the rest as extension.
    const auto searches = folders_.find(directory);
    if (searches == folders_.end()) return;
    freedCandidate(searches->second, file, "");
    const std::size_t dot = file.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < file.size()) {
      freedCandidate(searches->second, file.substr(0, dot), file.substr(dot + 1));
    }
  }

 private:
  using Searches = std::unordered_map<std::string, int>;

  const std::string& key(std::string_view name, std::string_view extension) {
    key_.assign(name).push_back('\0');
    key_.append(extension);
    return key_;
  }

  // `stem` is the name itself at counter 0, and, when it ends in "_" and a counter written
  // as the walk writes it (no sign, no leading zero), the name before them at that counter.
  void freedCandidate(Searches& searches, std::string_view stem, std::string_view extension) {
    lower(searches, key(stem, extension), 0);
    const std::size_t underscore = stem.rfind('_');
    if (underscore == std::string_view::npos) return;
    const std::string_view digits = stem.substr(underscore + 1);
    int counter = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), counter);
    if (error != std::errc() || end != digits.data() + digits.size() || counter < 1 ||
        digits.front() == '0') {
      return;
    }
    lower(searches, key(stem.substr(0, underscore), extension), counter);
  }

  static void lower(Searches& searches, const std::string& key, int counter) {
    const auto entry = searches.find(key);
    if (entry != searches.end() && counter < entry->second) entry->second = counter;
  }

  std::map<std::string, Searches, std::less<>> folders_;
  std::string key_;
  std::string below_;
};

// The folder the walk is in, held open while rows of the same folder follow one another (as
// the rows of one drop do), so that each move looks up two names, not two whole paths. One
// at a time: a walk over many folders never holds many descriptors.
class CurrentFolder {
 public:
  // The open folder, or none when it cannot be opened; the move then goes by whole paths and
  // reports what they report.
  const platform::FolderHandle* enter(std::string_view directory) {
    // The text, not the path: comparing paths goes component by component, once per row.
    if (!folder_ || folder_->path().native() != directory) {
      folder_.reset();
      if (auto opened = platform::FolderHandle::open(Path(directory)))
        folder_.emplace(std::move(*opened));
    }
    return folder_ ? &*folder_ : nullptr;
  }

 private:
  std::optional<platform::FolderHandle> folder_;
};

template <typename Handler>
void onMainQueue(const std::weak_ptr<ContentView>& view, Handler handler) {
  platform::Queue::main()->async([view, handler = std::move(handler)]() mutable {
    if (std::shared_ptr<ContentView> strong = view.lock()) handler(*strong);
  });
}

}  // namespace

std::string baseName(const Path& url) {
  const PathSplit split(url);
  return std::string(stemOfName(split.name()));
}

bool isPendingRow(const RenameResult& row) { return row.newName == kPendingName; }

bool anyRowPending(const std::vector<RenameResult>& rows) {
  return std::any_of(rows.begin(), rows.end(), isPendingRow);
}

bool isPlaceholderName(const std::string& name) {
  return name == kPendingName || name == kErrorRenamingName;
}

bool isValidFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

void clearDroppedFiles(const std::shared_ptr<ContentView>& view) {
  const platform::Dictionary parameters = screenParameters(*view);
  view->setSupportedFiles({});
  view->setUnsupportedFileTypes({});
  logUsageEvent(usage_event::kDropFileClear, parameters);
}

void startRename(const std::shared_ptr<ContentView>& view) {
  logUsageEvent(
      usage_event::kSettingsStart,
      {{usage_event::kScreenName, renameScreenName(view->currentStep())},
       {usage_event::kRenameFileCount, static_cast<std::int64_t>(view->supportedFiles().size())}});
  if (view->renameFormat().empty()) view->setRenameFormat("Content");
  view->setCurrentStep(step::kRenamePreview);
  const ContentView::FileList files = view->supportedFiles();
  std::vector<RenameResult> rows;
  rows.reserve(files.size());
  for (const Path& url : files) rows.push_back({url.filename().string(), kPendingName, url});
  view->setRenameResults(std::move(rows));
  view->setApplyButtonDisabled(true);
  const std::uint64_t batch = view->beginRenameBatch();

  std::weak_ptr<ContentView> weakView = view;
  requestNewNames(
      files, view->renameFormat(), resolveFilenameLanguage(view->selectedLanguage()),
      [weakView, batch](std::string oldName, std::string newName, Path url) {
        deliverBatchResult(weakView, batch, std::move(oldName), std::move(newName), std::move(url));
      },
      [weakView, batch] { finishBatchRename(weakView, batch); });
}

void deliverBatchResult(const std::weak_ptr<ContentView>& view, std::uint64_t batch,
                        std::string oldName, std::string newName, Path url) {
  onMainQueue(view,
              [batch, row = RenameResult{std::move(oldName), std::move(newName), std::move(url)}](
                  ContentView& view) mutable { storeBatchResult(view, batch, std::move(row)); });
}

void storeBatchResult(ContentView& view, std::uint64_t batch, RenameResult row) {
  if (batch != view.renameBatch()) return;
  std::vector<RenameResult> rows = view.renameResults();
  const std::optional<std::size_t> index = rowOf(rows, row.url);
  if (!index) return;
  rows[*index] = std::move(row);
  view.setRenameResults(std::move(rows));
}

void finishBatchRename(const std::weak_ptr<ContentView>& view, std::uint64_t batch) {
  onMainQueue(view, [batch](ContentView& view) {
    if (batch != view.renameBatch()) return;
    view.setApplyButtonDisabled(anyRowPending(view.renameResults()));
  });
}

void retryRename(const std::shared_ptr<ContentView>& view, const RenameResult& row) {
  // A copy: the row handed in may be one of the rows replaced below.
  const Path url = row.url;
  std::vector<RenameResult> rows = view->renameResults();
  const std::optional<std::size_t> index = rowOf(rows, url);
  if (!index) return;
  logUsageEvent(usage_event::kRenameRetry, screenParameters(*view));
  rows[*index].newName = kPendingName;
  view->setRenameResults(std::move(rows));
  view->setApplyButtonDisabled(true);
  requestNewNameForRow(url, view->renameFormat(), resolveFilenameLanguage(view->selectedLanguage()),
                       view, *index);
}

void deliverRenameResult(std::optional<std::string> name, const std::weak_ptr<ContentView>& view,
                         RowTicket ticket) {
  onMainQueue(view, [name = std::move(name), ticket = std::move(ticket)](ContentView& view) {
    storeRenameResult(view, name, ticket);
  });
}

void storeRenameResult(ContentView& view, std::optional<std::string> name,
                       const RowTicket& ticket) {
  std::vector<RenameResult> rows = view.renameResults();
  if (ticket.batch != view.renameBatch() || ticket.index >= rows.size() ||
      rows[ticket.index].url != ticket.url) {
    return;
  }
  rows[ticket.index].newName = name ? std::move(*name) : std::string(kErrorRenamingName);
  const bool pending = anyRowPending(rows);
  view.setRenameResults(std::move(rows));
  view.setApplyButtonDisabled(pending);
}

void applyRenamePreview(const std::shared_ptr<ContentView>& view) {
  // A second press before the first walk has finished would walk files already moved.
  if (view->isApplyingRename()) return;
  view->setApplyingRename(true);
  // Not a copy: the walk runs to its end here, before anything can change the rows.
  const std::vector<RenameResult>& rows = view->renameResults();
  const auto changed = std::count_if(
      rows.begin(), rows.end(), [](const RenameResult& row) { return row.newName != row.oldName; });
  logUsageEvent(usage_event::kRenamePreviewApply,
                {{usage_event::kScreenName, renameScreenName(view->currentStep())},
                 {usage_event::kRenamePreviewApplyFileCount, static_cast<std::int64_t>(changed)}});
  std::weak_ptr<ContentView> weakView = view;
  renameFiles(rows, RenameNames::Proposed, [weakView](RenameURLMap map) {
    onMainQueue(weakView, [map = std::move(map)](ContentView& view) mutable {
      finishApplyRenames(view, std::move(map));
    });
  });
}

void finishApplyRenames(ContentView& view, RenameURLMap map) {
  // Each row shows the name its file has now: the suffix a collision added, or the old
  // name when the file could not be moved.
  view.updateRenameResults([&](std::vector<RenameResult>& rows) {
    // The rows taken in the map's order meet their entries in one pass over both, instead of
    // a search of the map per row.
    auto entry = map.begin();
    for (const std::size_t i :
         orderByPath(rows.size(), [&](std::size_t i) -> const Path& { return rows[i].url; })) {
      RenameResult& row = rows[i];
      while (entry != map.end() && pathLess(entry->first, row.url)) ++entry;
      const bool moved = entry != map.end() && !pathLess(row.url, entry->first);
      row.newName = baseName(moved ? entry->second : row.url);
    }
  });
  view.setURLMap(std::move(map));
  view.setCurrentStep(step::kRenameFinished);
  view.setApplyingRename(false);
}

void renameGoBack(const std::shared_ptr<ContentView>& view, std::int64_t step) {
  logUsageEvent(usage_event::kRenameGoBack, screenParameters(*view));
  view->setCurrentStep(step);
}

void renameFiles(const std::vector<RenameResult>& rows, RenameNames names,
                 const std::function<void(RenameURLMap)>& completion) {
  std::vector<std::pair<Path, Path>> moves;
  moves.reserve(rows.size());
  FreeNames freeNames;
  CurrentFolder current;
  WalkLog log;
  // Kept from file to file, so that building the names tried allocates nothing once they
  // have grown.
  std::string sourceName;
  std::string targetName;
  for (const RenameResult& row : rows) {
    const Path& source = row.url;
    const PathSplit split(source);
    if (!isUsableName(row.newName, names)) {
      log << "Error renaming file " << split.name() << ": invalid name\n";
      moves.emplace_back(source, source);
      continue;
    }
    const std::string_view extension = extensionOfName(split.name());
    writeCandidateName(targetName, row.newName, extension, 0);
    if (targetName == split.name()) {
      moves.emplace_back(source, source);
      continue;
    }
    // Each candidate is tried by the move itself, which never replaces anything: a taken
    // name, also one taken by another program while the walk runs, only sends it on to the
    // next counter, and no name is looked at twice.
    const platform::FolderHandle* folder = current.enter(split.directory());
    int& next = freeNames.next(split.directory(), row.newName, extension);
    int counter = next;
    sourceName.assign(split.name());
    platform::ErrorPtr error;
    bool movedIt = false;
    for (;; ++counter) {
      writeCandidateName(targetName, row.newName, extension, counter);
      error = nullptr;
      movedIt = folder ? folder->moveItem(sourceName, targetName, &error)
                       : platform::moveItem(source, split.joined(targetName), &error);
      if (movedIt || error->code() != platform::kFileWriteFileExistsError) break;
    }
    if (!movedIt) {
      // A move that failed for another reason (the file gone, for one) is reported at the
      // first name nothing occupies, where a walk that looks before it moves would have tried.
      while (isTaken(split.joined(targetName))) {
        writeCandidateName(targetName, row.newName, extension, ++counter);
      }
    }
    Path target = split.joined(targetName);
    log << "Renaming file from " << source.native() << " to " << target.native() << '\n';
    if (movedIt) {
      log << "Successfully renamed file to " << target.native() << '\n';
      next = counter + 1;
      freeNames.freed(source.native(), split.directory(), split.name());
      moves.emplace_back(source, std::move(target));
    } else {
      next = counter;
      log << "Error renaming file " << split.name() << ": " << error->localizedDescription()
          << '\n';
    }
  }
  log.finish();
  completion(mapOfMoves(std::move(moves)));
}

std::vector<RenameResult> buildRevokeRows(const std::vector<RenameResult>& results,
                                          const RenameURLMap& urlMap) {
  std::vector<RenameResult> rows;
  rows.reserve(results.size());
  for (const RenameResult& result : results) {
    const auto moved = urlMap.find(result.url);
    rows.push_back(
        {result.oldName, baseName(result.url), moved != urlMap.end() ? moved->second : result.url});
  }
  return rows;
}

void revokeAllAction(const std::shared_ptr<ContentView>& view) {
  const std::vector<RenameResult> rows = buildRevokeRows(view->renameResults(), view->urlMap());
  logUsageEvent(usage_event::kRenameFinishRevokeAll,
                {{usage_event::kScreenName, renameScreenName(view->currentStep())},
                 {usage_event::kRenameFinishRevokeAllFileCount,
                  static_cast<std::int64_t>(view->supportedFiles().size())}});
  std::weak_ptr<ContentView> weakView = view;
  renameFiles(rows, RenameNames::Restored, [weakView](RenameURLMap map) {
    onMainQueue(weakView,
                [map = std::move(map)](ContentView& view) { finishRevokeAll(view, map); });
  });
}

void finishRevokeAll(ContentView& view, const RenameURLMap& map) {
  std::vector<RenameResult> rows = view.renameResults();
  RenameURLMap urlMap = view.urlMap();
  for (RenameResult& row : rows) {
    const auto current = urlMap.find(row.url);
    if (current == urlMap.end()) continue;
    const auto restored = map.find(current->second);
    if (restored == map.end()) continue;
    row.url = restored->second;
    urlMap[restored->second] = restored->second;
    row.newName = baseName(restored->second);
  }
  view.setRenameResults(std::move(rows));
  view.setURLMap(std::move(urlMap));
  view.setCurrentStep(step::kRenameFinished);
  view.setRevokedAll(true);
}

void revokeOneAction(const std::shared_ptr<ContentView>& view, const Path& rowURL) {
  // A copy: the URL handed in may belong to a row that changes before the move completes.
  const Path url = rowURL;
  const std::vector<RenameResult>& rows = view->renameResults();
  const std::optional<std::size_t> index = rowOf(rows, url);
  if (!index) return;
  RenameResult revokeRow = rows[*index];
  revokeRow.newName = baseName(url);
  const auto moved = view->urlMap().find(url);
  revokeRow.url = moved != view->urlMap().end() ? moved->second : url;
  logUsageEvent(usage_event::kRenameFinishRevoke, screenParameters(*view));
  std::weak_ptr<ContentView> weakView = view;
  renameFiles({revokeRow}, RenameNames::Restored,
              [weakView, url, revokeRow, index = *index](RenameURLMap map) {
                onMainQueue(weakView,
                            [url, map = std::move(map), revokeRow, index](ContentView& view) {
                              finishRevokeOne(view, url, map, revokeRow, index);
                            });
              });
}

void finishRevokeOne(ContentView& view, const Path& url, const RenameURLMap& map,
                     const RenameResult& revokeRow, std::size_t index) {
  std::vector<RenameResult> rows = view.renameResults();
  // Rows made anew while the completion waited are not the ones revoked.
  if (index >= rows.size() || rows[index].url != url) return;
  RenameURLMap urlMap = view.urlMap();
  const auto restored = map.find(revokeRow.url);
  if (restored == map.end()) {
    urlMap.erase(url);
    view.setURLMap(std::move(urlMap));
    return;
  }
  urlMap[url] = restored->second;
  view.setURLMap(std::move(urlMap));
  rows[index].newName = baseName(restored->second);
  rows[index].url = restored->second;
  view.setRenameResults(std::move(rows));
}

void renameAgain(const std::shared_ptr<ContentView>& view) {
  logUsageEvent(usage_event::kRenameFinishRenameAgain, screenParameters(*view));
  resetRenameFlow(*view);
}

void resetRenameFlow(ContentView& view) {
  view.setSupportedFiles({});
  view.setRenameMap({});
  view.setRenameResults({});
  view.beginRenameBatch();
  view.setCurrentStep(step::kRenameDrop);
  view.setApplyingRename(false);
  view.setURLMap({});
  view.setRevokedAll(false);
}
