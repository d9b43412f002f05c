// Reads the pending topics archive as any bytes, as the topic subscription front reads what it
// finds under "com.ziruzada.messaging.pending-subscriptions" at start: a list or nothing (with
// the reader's error or none); a list read holds only non-empty batches of subscribe or
// unsubscribe within the archive bounds, nothing in flight, and archived again reads back the
// same batches.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/ZULSecureCoding.h"
#include "fuzz/fuzz_input.h"
#include "messaging/topics/ZIRMessagingPendingTopicsList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using List = ZIRMessagingPendingTopicsList;
  List::registerSecureCodingClass();
  platform::ErrorPtr error;
  const auto list = platform::recordAs<List>(ZULSecureCoding::unarchivedObjectOfClasses(
      {List::kClassName}, platform::Data(data, size), &error));
  if (!list) return 0;
  fuzz::fuzzCheck(error == nullptr, "a list read comes without an error");

  const auto batches = list->batchesSnapshot();
  fuzz::fuzzCheck(batches.size() <= List::kMaxArchivedBatches, "the batches are bounded");
  std::size_t topics = 0;
  for (const auto& [action, names] : batches) {
    fuzz::fuzzCheck(action == 0 || action == 1, "a batch subscribes or unsubscribes");
    fuzz::fuzzCheck(!names.empty(), "a batch read has topics");
    for (const auto& name : names) {
      fuzz::fuzzCheck(name.size() <= List::kMaxArchivedTopicLength, "a topic is bounded");
    }
    topics += names.size();
  }
  fuzz::fuzzCheck(topics <= List::kMaxArchivedTopics, "the topics are bounded");
  fuzz::fuzzCheck(list->topicsInFlight().empty(), "nothing is in flight after reading");

  const auto again = ZULSecureCoding::archivedDataWithRootObject(
      platform::ArchivedObject(platform::SecureCodingPtr(list)));
  fuzz::fuzzCheck(again.has_value(), "a list read can be archived again");
  const auto reread = platform::recordAs<List>(
      ZULSecureCoding::unarchivedObjectOfClasses({List::kClassName}, *again));
  fuzz::fuzzCheck(reread && reread->batchesSnapshot() == batches,
                  "archived again, it reads back the same batches");
  return 0;
}
