// TemporaryHome: gives a test its own HOME and XDG folders, so that anything the code
// under test stores lands in a fresh directory that is removed afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/value.h"

namespace testing_support {

class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path dataHome() const { return root_ / ".local/share"; }
  std::filesystem::path cacheHome() const { return root_ / ".cache"; }
  std::filesystem::path configHome() const { return root_ / ".config"; }

  // Makes a fresh bundle folder inside the home, whose Info.plist holds these entries (and
  // the identifier "com.example.vilmo" unless they give one), the main bundle from now on.
  // Returns the folder, where a test may put further resources.
  std::filesystem::path useBundle(platform::Dictionary info = {});

 private:
  std::filesystem::path root_;
  int bundles_ = 0;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets or clears a file's or folder's immutable flag (nothing inside an immutable folder can
// be added or removed, whoever asks). False when the file system keeps no such flag or we may
// not set it: a test then skips.
bool setImmutable(const std::filesystem::path& path, bool immutable);

// While it lives, the process acts as the unprivileged user "nobody" (its effective ids only,
// so that the test gets its own back), to whom the home is handed first: permissions then count
// as they do for any user, where root reads a file at mode 000 all the same. A process that is
// not root already meets them and changes nothing. `acting()` is false when the system does
// not let us change ids: a test then skips.
class ActingAsAnotherUser {
 public:
  explicit ActingAsAnotherUser(const TemporaryHome& home);
  ~ActingAsAnotherUser();
  ActingAsAnotherUser(const ActingAsAnotherUser&) = delete;
  ActingAsAnotherUser& operator=(const ActingAsAnotherUser&) = delete;

  bool acting() const { return acting_; }

  // In a child started while its parent acted as another user: that user becomes this
  // process's real and saved ids too. With root's real id left, the system treats the child
  // like a set-user-id program, and its leak checker cannot stop its threads at exit.
  static void settleInChild();

 private:
  bool acting_ = false;
  bool changed_ = false;
};

// A fixture whose every test runs in its own TemporaryHome.
class TemporaryHomeTest : public ::testing::Test {
 protected:
  TemporaryHome home_;
};

}  // namespace testing_support
