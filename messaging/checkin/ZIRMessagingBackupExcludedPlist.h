// ZIRMessagingBackupExcludedPlist: one property-list file of the messaging client under
// Application Support, kept out of backups, with an in-memory copy of what it holds.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/value.h"

class ZIRMessagingBackupExcludedPlist {
 public:
  // The file is <Application Support>/<subDirectory>/<fileName>.plist.
  ZIRMessagingBackupExcludedPlist(std::string fileName, std::string subDirectory);

  // Writes atomically, keeps a copy and marks the file as one backups leave out. A file
  // already there that cannot be read (no permission) is not written over: the write fails with
  // the read's error and fileIsUnreadable() says why.
  bool writeDictionary(const platform::Dictionary& dictionary, platform::ErrorPtr* error);
  // Removes the file when there is one (true when there was none) and forgets the copy.
  bool deleteFile(platform::ErrorPtr* error);
  // The copy, read from the file first when there is none; none when the file is missing or
  // unreadable. Anything at the path that can never be read as the list (not a property-list
  // dictionary, longer than a megabyte, a folder, a pipe) is set aside as damaged, with a line.
  std::optional<platform::Dictionary> contentAsDictionary();
  bool doesFileExist() const;
  // Whether the last read or write found a file there that could not be read. Said in one line
  // naming the path, once in the life of this object.
  bool fileIsUnreadable() const { return unreadable_; }
  std::string plistPathInDirectory() const;

  const std::string& fileName() const { return fileName_; }
  const std::string& subDirectoryName() const { return subDirectoryName_; }

 private:
  // Every use of the file starts here, its first read included: whatever stands where the
  // folder belongs and is not one is set aside, so that the list is made in that same launch
  // and nothing is read or written through a link. The folder is made, owner only.
  bool makeFolder(platform::ErrorPtr* error) const;
  void setAside(const std::string& path, const platform::ErrorPtr& why) const;
  // Whether a write may go to the path: the file there reads, is damaged (and now set aside) or
  // is missing. Else false, with the read's error.
  bool readableOrAbsent(const std::string& path, platform::ErrorPtr* error);
  // Records (and says once) a read that failed for another cause than a missing file; true then.
  bool noteIfUnreadable(const std::string& path, const platform::ErrorPtr& error);

  mutable std::mutex mutex_;  // guards cachedPlistContents_
  std::optional<platform::Dictionary> cachedPlistContents_;
  const std::string fileName_;
  const std::string subDirectoryName_;
  std::atomic<bool> unreadable_{false};
  std::atomic<bool> unreadableSaid_{false};
};
