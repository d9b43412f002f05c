/*
 * Sets up per-test homes and privilege changes. TemporaryHome makes a unique folder under the temp
 * directory and saves the four variables' old values before pointing them at its folders. Its
 * destructor restores the values and removes the tree. useBundle writes numbered bundle folders
 * inside the home. setImmutable toggles one inode flag by ioctl. ActingAsAnotherUser hands the
 * home to uid and gid 65534 and switches the effective ids, switching back in its destructor.
 */
#include "tests/support/temp_home.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/plist.h"

namespace testing_support {
namespace {

const char* const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};

}  // namespace

TemporaryHome::TemporaryHome() {
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then names the created folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "vilmo-home-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary home");
  }
  root_ = pattern;
  for (const char* name : kVariables) {
    const char* old = std::getenv(name);
    // An unset variable is saved as none rather than as an empty string, and handed back that way
    // in the destructor.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::filesystem::create_directories(dataHome());
  std::filesystem::create_directories(cacheHome());
  std::filesystem::create_directories(configHome());
  // Through the platform, under the lock its readers take: work left running on other
  // threads by an earlier test may be reading these as they change.
  platform::setEnvironmentValue("HOME", root_.string());
  platform::setEnvironmentValue("XDG_DATA_HOME", dataHome().string());
  platform::setEnvironmentValue("XDG_CACHE_HOME", cacheHome().string());
  platform::setEnvironmentValue("XDG_CONFIG_HOME", configHome().string());
}

TemporaryHome::~TemporaryHome() {
  for (const auto& [name, value] : saved_) platform::setEnvironmentValue(name, value);
  // Removal errors are swallowed so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TemporaryHome::useBundle(platform::Dictionary info) {
  // The counter gives Resources1, Resources2 and so on, so each call gets a folder no earlier call
  // used.
  const std::filesystem::path bundle = root_ / ("Resources" + std::to_string(++bundles_));
  std::filesystem::create_directories(bundle);
  if (!info.contains("CFBundleIdentifier")) info.set("CFBundleIdentifier", "com.example.vilmo");
  if (!platform::plist::writeFile(info, (bundle / "Info.plist").string(),
                                  platform::plist::Format::XML)) {
    throw std::runtime_error("cannot write the bundle's Info.plist");
  }
  platform::Bundle::setMainForTesting(bundle);
  return bundle;
}

bool setImmutable(const std::filesystem::path& path, bool immutable) {
  // Read-only opening also works on folders. O_NONBLOCK keeps the open from waiting on special
  // files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Only the immutable bit changes; every other flag read back is written unchanged.
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

ActingAsAnotherUser::ActingAsAnotherUser(const TemporaryHome& home) {
  // A process that is not root reports acting without changing ids. changed_ stays false, so the
  // destructor does nothing.
  if (::geteuid() != 0) {
    acting_ = true;
    return;
  }
  constexpr uid_t kNobody = 65534;
  std::error_code error;
  // lchown changes symlinks themselves instead of following them. The first failure or iteration
  // error stops the walk and leaves ids untouched.
  bool handed = ::lchown(home.path().c_str(), kNobody, kNobody) == 0;
  for (auto it = std::filesystem::recursive_directory_iterator(home.path(), error);
       handed && !error && it != std::filesystem::recursive_directory_iterator();
       it.increment(error)) {
    handed = ::lchown(it->path().c_str(), kNobody, kNobody) == 0;
  }
  // The group changes first, while the process is still root. If the user change then fails, the
  // group is set back and acting_ stays false.
  if (!handed || error || ::setegid(kNobody) != 0) return;
  if (::seteuid(kNobody) != 0) {
    ::setegid(0);
    return;
  }
  // A change of ids makes the process undumpable, which stops the leak checker's look at the
  // threads (and a debugger's).
  ::prctl(PR_SET_DUMPABLE, 1);
  acting_ = changed_ = true;
}

void ActingAsAnotherUser::settleInChild() {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  // When the real uid already equals the effective one, there is nothing to settle.
  if (::getuid() == user) return;
  // A child left with only some of its ids changed is not allowed to continue.
  if (::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0) std::abort();
  ::prctl(PR_SET_DUMPABLE, 1);
}

ActingAsAnotherUser::~ActingAsAnotherUser() {
  if (!changed_) return;
  // The user comes back first, because only with an effective uid of 0 may the group be set back
  // to 0.
  if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
  ::prctl(PR_SET_DUMPABLE, 1);
}

}  // namespace testing_support
