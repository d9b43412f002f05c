// Opens a message-id database file of any bytes as the messaging client finds it at start (a
// file of an older release, one damaged by a crash or a full disk, or tampered with: wrong
// column types, huge values, missing tables) and runs what the client asks of it: the outgoing
// sequence number, the sync-message look-ups, the clean-up at start and the de-duplication of a
// silent push. Nothing may crash or hang; what was read must stay within the column's range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "messaging/common/ZIRMessagingDirectories.h"
#include "messaging/rmq/ZIRMessagingRmqManager.h"
#include "messaging/rmq/ZIRMessagingSyncMessageManager.h"
#include "platform/files.h"
#include "platform/system_log.h"

namespace {

// The store's folder under an Application Support of the target's own (removed at exit). The
// store logs every failure, which fuzzing would drown in: the lines are dropped.
const std::filesystem::path& storeFolder() {
  static const std::filesystem::path* const folder = [] {
    const std::string root = fuzz::temporaryFolder("vilmo-fuzz-rmq").string();
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    platform::SystemLog::setCaptureSink([](const platform::SystemLog::Entry&) {});
    return new std::filesystem::path(
        ZIRMessagingDirectories::pathForSubDirectory(kZIRMessagingSubDirectoryName));
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& folder = storeFolder();
  // Files set aside by an earlier input, and its journals, go with the folder.
  std::filesystem::remove_all(folder);
  fuzz::fuzzCheck(platform::createDirectory(folder, true), "the folder is made");
  fuzz::fuzzCheck(
      platform::writeFileAtomically(ZIRMessagingRmqManager::pathForDatabaseWithName("rmq2"),
                                    fuzz::dataOf(data, size)),
      "the database file is written");

  auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
  store->loadRmqId();
  fuzz::fuzzCheck(store->rmqId() >= 0, "the sequence number is loaded");
  for (const char* id : {"m", "0:1700000000%abc", "it's", ""}) {
    const auto found = store->querySyncMessageWithRmqID(id);
    fuzz::fuzzCheck(!found || found->rmqID() == id, "a record found is the one asked for");
  }
  store->deleteExpiredOrFinishedSyncMessages();
  store->deleteMessagesFromTable(kZIRMessagingTableS2dRmqIds, {"m", "x"});
  store->deleteMessagesFromTable(kZIRMessagingTableOutgoingRmqMessages, {"1", "-9"});

  ZIRMessagingSyncMessageManager syncMessages(store);
  syncMessages.removeExpiredSyncMessages();
  platform::Dictionary message;
  message.set(kZIRMessagingSyncMessageIDKey, "m");
  syncMessages.didReceiveAPNSSyncMessage(message);
  store->saveS2dMessageWithRmqId("m");
  store->saveLastOutgoingRmqId(store->nextRmqId());
  return 0;
}
