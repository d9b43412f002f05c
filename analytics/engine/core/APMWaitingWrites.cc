/*
 * Runs database writes at once, or keeps them in order in a bounded in-memory line while the file
 * reports Busy, and retries the line on a one-shot alarm until it is empty. write chooses between
 * running and keeping. run counts nesting in running_, so writes handed in from inside a running
 * write are placed at insertAt_, just after it. keep enforces kMaxWaitingWrites and counts what it
 * drops. retry drains the line and, once it is empty, resets the counters and calls onFree; the
 * said flags make each line appear once per busy period.
 */
#include "analytics/engine/core/APMWaitingWrites.h"

#include <algorithm>
#include <utility>

#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMMeasurement.h"

APMWaitingWrites::APMWaitingWrites(std::shared_ptr<APMAlarm> alarm,
                                   std::function<std::string()> path, std::function<void()> onFree)
    : alarm_(std::move(alarm)), path_(std::move(path)), onFree_(std::move(onFree)) {}

APMWaitingWrites::~APMWaitingWrites() {
  if (alarm_) alarm_->cancel();
}

void APMWaitingWrites::write(std::size_t events, Write write) {
  if (!write) return;
  Entry entry{events, std::move(write)};
  if (running_ > 0) {
    // Handed in by a write that runs: it goes before the writes that came after that one, at
    // once while the file lets it.
    if (!foundBusy_ && run(entry)) return;
    // insertAt_ moves on with each kept nested write, so several writes from one parent keep their
    // own order: with insertAt_ at 0, A then B land at 0 and 1.
    if (keep(std::move(entry), insertAt_)) ++insertAt_;
    return;
  }
  // Once anything waits, a new top-level write goes to the end even if the file has just become
  // free, because running it first would overtake older writes.
  if (!waiting_.empty()) {
    keep(std::move(entry), waiting_.size());
    return;
  }
  // For a top-level write with nothing waiting, the busy flag and insert point are reset first, so
  // a write it hands in after finding the file busy goes to the head of the line.
  foundBusy_ = false;
  insertAt_ = 0;
  if (!run(entry)) keep(std::move(entry), 0);
  if (waiting_.empty()) return;
  if (!saidWaiting_) {
    saidWaiting_ = true;
    APMMeasurement::log(3, 23300,
                        "Events wait for the analytics database " + path_() +
                            ": another process holds its lock. They are stored, in order, "
                            "once it is free");
  }
  scheduleRetry();
}

std::size_t APMWaitingWrites::unwrittenEvents() const {
  std::size_t events = droppedEvents_ + unstorableEvents_;
  for (const Entry& entry : waiting_) events += entry.events;
  return events;
}

void APMWaitingWrites::reportUnwritten() {
  if (!waiting_.empty()) retry();
  if (waiting_.empty() && !droppedAny_ && unstorableEvents_ == 0) return;
  const std::size_t others =
      droppedOthers_ +
      static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                             [](const Entry& entry) { return entry.events == 0; }));
  std::string line =
      std::to_string(unwrittenEvents()) + " events not stored: " + path_() + " is busy";
  if (others > 0) line += " (nor " + std::to_string(others) + " other changes to it)";
  APMMeasurement::log(1, 23301, line);
}

void APMWaitingWrites::retry() {
  foundBusy_ = false;
  while (!waiting_.empty() && !foundBusy_) {
    Entry entry = std::move(waiting_.front());
    waiting_.pop_front();
    // Reset for each entry, so writes that this entry hands in go to the front, ahead of the
    // entries still waiting.
    insertAt_ = 0;
    // A write the file refused changed nothing and handed in nothing: it stays first.
    if (!run(entry)) waiting_.push_front(std::move(entry));
  }
  if (!waiting_.empty()) {
    scheduleRetry();
    return;
  }
  saidWaiting_ = false;
  saidFull_ = false;
  droppedEvents_ = 0;
  droppedOthers_ = 0;
  droppedAny_ = false;
  if (onFree_) onFree_();
}

bool APMWaitingWrites::run(Entry& entry) {
  ++running_;
  const APMTransactionResult result = entry.write();
  --running_;
  if (result != APMTransactionResult::Busy) return true;
  foundBusy_ = true;
  return false;
}

bool APMWaitingWrites::keep(Entry entry, std::size_t position) {
  if (waiting_.size() >= kMaxWaitingWrites) {
    droppedEvents_ += entry.events;
    if (entry.events == 0) ++droppedOthers_;
    droppedAny_ = true;
    if (!saidFull_) {
      saidFull_ = true;
      APMMeasurement::log(1, 23302,
                          std::to_string(kMaxWaitingWrites) +
                              " writes wait for the analytics database " + path_() +
                              ", which another process holds: later events are not kept until "
                              "it is free");
    }
    return false;
  }
  waiting_.insert(waiting_.begin() +
                      static_cast<std::ptrdiff_t>(std::min(position, waiting_.size())),
                  std::move(entry));
  return true;
}

void APMWaitingWrites::scheduleRetry() {
  if (!alarm_) return;
  // The alarm holds only a weak pointer, so a retry that fires after this object is gone does
  // nothing; the destructor also cancels the alarm.
  alarm_->runAfterDelay(kRetrySeconds, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->retry();
  });
}
