// The lock a running process holds on its own report folder for the whole of its life, so that
// another copy's start-up, which clears away the folders earlier runs left, passes it by.
#pragma once

#include <string>

// Locks the folder until the process ends (however it ends: the kernel lets go with the
// process); the descriptor is not passed on to programs the process starts. A process holds one
// such lock: a later call moves it to the new folder. False, with the lock left as it was, when
// the folder cannot be opened or locked. Where the storage keeps no locks and the process holds
// its home by the claim (platform/home_claim.h), the lock is had all the same: nobody else
// uses the home.
bool ZIRCRSHoldReportFolderLock(const std::string& folder);

// Whether some process (this one included) holds the folder's lock. A folder that cannot be
// opened is not held; this process's own folder always is. A lock state that cannot be known
// (flock failing otherwise than with EWOULDBLOCK, as ENOLCK on a file system without locks)
// counts as held: the caller leaves the folder alone rather than take a live report for an
// earlier run's. Under the home's claim, a folder without locks is no running copy's.
bool ZIRCRSReportFolderIsHeld(const std::string& folder);

// The call both functions lock with, flock(2) unless replaced; exposed so that tests give the
// answers of a file system without locks. Returns the call it replaced.
using ZIRCRSFolderLockCall = int (*)(int descriptor, int operation);
ZIRCRSFolderLockCall ZIRCRSSetFolderLockCall(ZIRCRSFolderLockCall call);
