// APMWaitingWrites: the writes of the analytics database that wait, in memory and in order,
// while another process holds the file's lock (a sqlite3 shell left in a read transaction, a
// backup copying the file), so that a busy file loses no event. Used on the worker queue only.
//
// A write is one transaction. It runs at once while nothing waits; one whose transaction cannot
// begin because the file is busy is kept, and so is every write after it, until a one-shot
// retry on the worker queue finds the lock gone and runs them in the order they came. A write
// run from the waiting line may hand in writes of its own (an event's conditional properties
// give the events they trigger): those go before the writes that came after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "analytics/data/database/APMDatabaseCore.h"

class APMAlarm;

class APMWaitingWrites : public std::enable_shared_from_this<APMWaitingWrites> {
 public:
  using Write = std::function<APMTransactionResult()>;

  // What waits is held in memory: a shell left open for a day must not grow the process
  // without end. A thousand events is hours of a desktop session's usage, a megabyte or so.
  // Writes handed in past it are not kept (said once in a line, and counted with the rest).
  static constexpr std::size_t kMaxWaitingWrites = 1000;
  // Between two tries. Each try waits for the lock itself (the store's busy wait) first.
  static constexpr double kRetrySeconds = 1;

  // `alarm` fires on the worker queue; `path` names the file in the lines; `onFree` runs on the
  // worker queue once every write that waited has run.
  APMWaitingWrites(std::shared_ptr<APMAlarm> alarm, std::function<std::string()> path,
                   std::function<void()> onFree);
  ~APMWaitingWrites();
  APMWaitingWrites(const APMWaitingWrites&) = delete;
  APMWaitingWrites& operator=(const APMWaitingWrites&) = delete;

  // Runs the write now, or keeps it behind those that wait.
  void write(std::size_t events, Write write);
  // Whether writes wait for the file: what depends on them (an upload, the schedule's reads)
  // waits too.
  bool isWaiting() const { return !waiting_.empty(); }
  // Events that cannot be written in this run: the file was busy when the store opened it, and
  // is off until the next launch. They are counted with the rest in the quit's line.
  void countUnstorable(std::size_t events) { unstorableEvents_ += events; }
  // How many events wait, or were not kept past the bound, since the file was found busy, and
  // how many could not be written at all.
  std::size_t unwrittenEvents() const;

  // As the process ends: one more try (which does not wait once a quit is asked for), then one
  // line counting the events still not stored: "N events not stored: <path> is busy".
  void reportUnwritten();

 private:
  struct Entry {
    std::size_t events;
    Write write;
  };

  // Runs the waiting writes in order until none is left or the file is busy again.
  void retry();
  // Runs one write; false when the file was busy (the write is then kept by the caller).
  bool run(Entry& entry);
  // Keeps a write at the given place in line; false when it is counted as lost past the bound.
  bool keep(Entry entry, std::size_t position);
  void scheduleRetry();

  std::shared_ptr<APMAlarm> alarm_;
  std::function<std::string()> path_;
  std::function<void()> onFree_;
  std::deque<Entry> waiting_;
  // While a write runs: whether the file was found busy since it began (what it hands in is
  // then kept), and where in line what it hands in goes.
  int running_ = 0;
  bool foundBusy_ = false;
  std::size_t insertAt_ = 0;
  // Since the file was found busy: what was not kept past the bound (events, other writes),
  // and what was said.
  std::size_t droppedEvents_ = 0;
  std::size_t droppedOthers_ = 0;
  bool droppedAny_ = false;
  // Never reset: the file stays off for the run.
  std::size_t unstorableEvents_ = 0;
  bool saidWaiting_ = false;
  bool saidFull_ = false;
};
