// Opens a message-id database file of any bytes as the messaging client finds it at start (a
// file of an older release, one damaged by a crash or a full disk, or tampered with: wrong
// column types, huge values, missing tables) and runs what the client asks of it: the outgoing
// sequence number, the sync-message look-ups, the clean-up at start and the de-duplication of a
// silent push. Nothing may crash or hang; what was read must stay within the column's range.
// The file is planted in one plain write, without the syncs of an atomic write that the store
// never makes for a file it finds, under paths worked out once per process. Each input ends with
// the folder empty (the file, its journals and what was set aside gone) and the logged lines
// written out, so that it leaves nothing behind for the next.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/ZULLogger.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "messaging/common/ZIRMessagingDirectories.h"
#include "messaging/rmq/ZIRMessagingRmqManager.h"
#include "messaging/rmq/ZIRMessagingSyncMessageManager.h"
#include "platform/files.h"
#include "platform/system_log.h"

namespace {

struct Store {
  std::filesystem::path folder;
  std::string file;
};

// The store's folder under an Application Support of the target's own (removed at exit), made
// once. The store logs every failure, which fuzzing would drown in: the lines are dropped.
const Store& store() {
  static const Store* const made = [] {
    const std::string root = fuzz::temporaryFolder("vilmo-fuzz-rmq").string();
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    fuzz::silenceSystemLog();
    auto* const paths =
        new Store{ZIRMessagingDirectories::pathForSubDirectory(kZIRMessagingSubDirectoryName),
                  ZIRMessagingRmqManager::pathForDatabaseWithName("rmq2")};
    fuzz::fuzzCheck(platform::createDirectory(paths->folder, true), "the folder is made");
    return paths;
  }();
  return *made;
}

// The file's bytes as they are, without the sync an atomic write makes.
void plantFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  fuzz::fuzzCheck(fd >= 0, "the database file is written");
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    fuzz::fuzzCheck(written > 0, "the database file is written");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

// The folder back to empty: the file, its journals and whatever was set aside beside it.
void emptyFolder(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry->path(), ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Store& paths = store();
  plantFile(paths.file, data, size);
  {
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
  }
  // The store is closed: its queued statements have run.
  emptyFolder(paths.folder);
  ZULLoggerFlush();
  return 0;
}
