#include "crash/rollouts/ZIRCRSRolloutsPersistenceManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "platform/dispatch.h"

namespace {

constexpr const char* kRolloutsFileName = "rollouts.clsrecord";

// Creates the file when missing, then appends the line with one write (a short write is
// continued), so that a reader never sees half a line before the rest.
void appendRolloutsLine(const ZIRCRSFileManager& fileManager, const std::string& path,
                        const std::vector<std::uint8_t>& line) {
  if (!fileManager.fileExistsAtPath(path) && !fileManager.createFileAtPath(path)) {
    const int error = errno;
    ZIRCRSConsoleDebug("Could not create rollouts.clsrecord file. Error was code: %d - message: %s",
                       error, std::strerror(error));
  }
  // Without blocking, so that a pipe planted at the path cannot hold the queue.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      const int error = count < 0 ? errno : EIO;
      ZIRCRSConsoleDebug("Failed to write new rollouts. Exception name: %s - message: %s",
                         "NSFileHandleOperationException", std::strerror(error));
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

}  // namespace

std::shared_ptr<ZIRCRSRolloutsPersistenceManager>
ZIRCRSRolloutsPersistenceManager::initWithFileManager(
    std::shared_ptr<ZIRCRSFileManager> fileManager) {
  return std::shared_ptr<ZIRCRSRolloutsPersistenceManager>(
      new ZIRCRSRolloutsPersistenceManager(std::move(fileManager)));
}

void ZIRCRSRolloutsPersistenceManager::updateRolloutsStateToPersistenceWithRollouts(
    const platform::Data& rollouts, const std::string& reportID) {
  if (!fileManager_) return;
  const std::string path =
      (std::filesystem::path(fileManager_->activePath()) / reportID / kRolloutsFileName).string();
  std::vector<std::uint8_t> line;
  line.reserve(rollouts.length() + 1);
  line.insert(line.end(), rollouts.bytes(), rollouts.bytes() + rollouts.length());
  line.push_back('\n');
  // Creating and opening go on the queue with the write: two updates from two threads could
  // otherwise both find the file missing, and the second creation would replace the file the
  // first one is about to write into.
  std::shared_ptr<ZIRCRSFileManager> fileManager = fileManager_;
  auto task = [fileManager, path, line = std::move(line)] {
    appendRolloutsLine(*fileManager, path, line);
  };
  if (const std::shared_ptr<platform::Queue> queue = ZIRCRSContextLoggingQueue()) {
    queue->async(std::move(task));
  } else {
    // No capture context yet, hence no other record writer to keep in step with.
    task();
  }
}

void ZIRCRSRolloutsPersistenceManager::debugLogWithMessage(const std::string& message) {
  ZIRCRSConsoleDebug("%s", message.c_str());
}
