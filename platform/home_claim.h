// HomeClaim: how a home on storage that keeps no locks (a network file system without its lock
// service) is held by one copy: a claim file, made whole in one step, that names the host, the
// process and the boot of the copy that holds it. While this process holds its home that way,
// no other copy uses anything in it, so every lock inside the home is this copy's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/set_aside.h"

namespace platform {

// Who holds a claim, as its file names them.
struct ClaimHolder {
  std::string host;     // the host's name, as lines name it
  std::string machine;  // /etc/machine-id ("" when unknown): two hosts of one name differ here
  std::string boot;     // the kernel's boot id
  pid_t pid = 0;        // as the holder's own PID namespace numbers it
  std::uint64_t started = 0;  // the process's start, in clock ticks after boot (/proc/<pid>/stat)
  // The PID namespace the pid is numbered in (the inode behind /proc/self/ns/pid). 0 where the
  // claim names none, as those written before namespaces were named: such a claim is taken as
  // the reader's own namespace's.
  std::uint64_t pidNamespace = 0;

  bool operator==(const ClaimHolder&) const = default;
};

// The longest claim file read: a longer one is no claim of ours.
inline constexpr std::size_t kMostClaimBytes = 1024;

// This process as a claim names it.
ClaimHolder thisProcessAsClaimHolder();
// The PID namespace this process runs in; 0 when /proc cannot tell.
std::uint64_t thisPidNamespace();
// The claim file's text for that holder, and the holder a file's bytes name: none when they are
// not one whole claim (the bytes are untrusted). A holder without a namespace is written in the
// first form, which names none, so that it reads back as itself.
std::string claimText(const ClaimHolder& holder);
std::optional<ClaimHolder> parseClaim(std::string_view bytes);

// Whose a claim is, seen from this process.
enum class ClaimHolderState {
  // A process of this host that still runs.
  Live,
  // A process of this host that is gone, or of an earlier boot of it.
  Stale,
  // Another host: whether its process runs cannot be known from here.
  OtherHost,
  // A process of this host in another PID namespace whose processes cannot all be seen from
  // here (the one this process's own sandbox runs in, say, or a sibling's): whether it runs
  // cannot be known, so its claim counts as held.
  Unseen,
};
ClaimHolderState stateOf(const ClaimHolder& holder);
// How lines name a holder: its process and host, and its PID namespace where that is not this
// process's own.
std::string describeHolder(const ClaimHolder& holder);

class HomeClaim {
 public:
  // The claim file at that path; nothing is made until tryClaim.
  explicit HomeClaim(std::filesystem::path path);
  // Lets go of a claim this process holds.
  ~HomeClaim();
  HomeClaim(const HomeClaim&) = delete;
  HomeClaim& operator=(const HomeClaim&) = delete;

  struct Outcome {
    enum Kind {
      // This process holds the home now.
      Held,
      // A copy of this host that still runs holds it; holder says which.
      HeldByLiveCopy,
      // A copy of another host holds it; holder says which.
      HeldByOtherHost,
      // A copy of this host in a PID namespace that cannot be seen from here holds it; holder
      // says which.
      HeldByUnseenCopy,
      // The claim file is another user's (root's included): theirs, left as it is.
      OtherUsers,
      // The claim file stands but cannot be read: whose it is cannot be known, so it counts as
      // held; problem says why.
      Unreadable,
      // Another launch began replacing the claim and has not finished through every look (it
      // is stopped, say): whose it will be cannot be known yet; problem says so.
      Undecided,
      // No claim can be made here (the folder cannot be written, say); problem says why.
      Failed,
    };
    Kind kind = Failed;
    ClaimHolder holder;
    uid_t owner = 0;
    std::string problem;
  };

  // One attempt at the home: a missing claim is made; a stale one (its process or boot gone), or
  // one whose bytes are no claim, is replaced, with one line to say, so that among launches that
  // race for it exactly one comes to hold the home. Whatever stands at the claim's place that is
  // no file of this user's is set aside once, as a lock's place is. Holding the claim makes
  // homeHeldByClaim() true, and removes what launches of this host killed mid-way left beside it.
  // Nothing is written in the home unless the claim is missing or to be replaced.
  Outcome tryClaim(const StoreLineSink& say = {});
  // The holder of a claim standing at the path, as long as it is not stale, and without changing
  // anything: none when no claim stands there, or only a stale or damaged one.
  std::optional<ClaimHolder> standingHolder() const;
  // Removes the claim, when this process holds it.
  void release();

  bool held() const { return held_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  // The claim file this process made, as the file system tells it apart, while it holds it.
  std::optional<std::pair<dev_t, ino_t>> file_;
  std::string text_;
  bool held_ = false;
};

// Whether a lock call failed because the storage keeps no locks at all: ENOLCK (a network file
// system without its lock service), or no lock operation (EOPNOTSUPP, ENOSYS).
bool isNoLocksError(int error);

// Whether this process holds its home by a claim file.
bool homeHeldByClaim();

// Whether a lock inside the home that failed with that error is this copy's all the same: the
// storage keeps no locks and this process holds its home by the claim, so nobody else uses it.
bool lockIsOursUnderClaim(int error);

}  // namespace platform
