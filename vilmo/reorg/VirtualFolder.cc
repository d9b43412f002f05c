/*
 * Builds an in-memory tree of a folder on disk and reads it back. scanFolder makes the root, named
 * after the folder's last component. loadInto then walks the disk, adding a VirtualSubFolder for
 * each directory and a VirtualFile for each other entry, each with its path relative to the
 * scanned root. The collectors walk the tree depth first, taking a node's files before its
 * subfolders. insertFileAtPath places a file into a tree by its relative path, creating folders on
 * the way, and fileURLDescription and trimSlashes are string helpers for messages and relative
 * paths.
 */
#include "vilmo/reorg/VirtualFolder.h"

#include <cerrno>
#include <iostream>
#include <span>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/hex.h"

namespace fs = std::filesystem;

VirtualFile::VirtualFile(std::string name, fs::path sourceURL, std::string relativePath)
    : name_(std::move(name)), sourceURL_(std::move(sourceURL)),
      relativePath_(std::move(relativePath)) {}

VirtualSubFolder::VirtualSubFolder(std::string name, std::string relativePath)
    : name_(std::move(name)), relativePath_(std::move(relativePath)) {}

// Counts the files in this folder and in all folders beneath it: a folder holding 2 files and one
// subfolder with 3 gives 5.
std::size_t VirtualSubFolder::totalFileCount() const {
  std::size_t count = files_.size();
  for (const auto& folder : subFolders_) {
    count += folder->totalFileCount();
  }
  return count;
}

// Counts every folder beneath this one but not itself: one child that has two children of its own
// gives 3.
std::size_t VirtualSubFolder::totalSubFolderCount() const {
  std::size_t count = subFolders_.size();
  for (const auto& folder : subFolders_) {
    count += folder->totalSubFolderCount();
  }
  return count;
}

VirtualFolder::VirtualFolder(std::string name, fs::path rootURL)
    : name_(std::move(name)), rootURL_(std::move(rootURL)) {}

// A path ending in a slash has no filename, so "/a/b/" takes "b" from its parent path, while
// "/a/b" gives "b" directly.
VirtualFolder::VirtualFolder(const fs::path& rootURL)
    : VirtualFolder(rootURL.has_filename() ? rootURL.filename().string()
                                           : rootURL.parent_path().filename().string(),
                    rootURL) {}

namespace {

void collectPaths(const VirtualSubFolder& folder, std::vector<std::string>& paths) {
  for (const auto& file : folder.files()) {
    paths.push_back(file->relativePath());
  }
  for (const auto& child : folder.subFolders()) {
    collectPaths(*child, paths);
  }
}

// A file is kept when its source path is not in placed; the paths are compared exactly as stored,
// with no normalizing.
void collectUnplaced(const VirtualSubFolder& folder, const std::set<fs::path>& placed,
                     std::vector<std::shared_ptr<VirtualFile>>& files) {
  for (const auto& file : folder.files()) {
    if (!placed.contains(file->sourceURL())) {
      files.push_back(file);
    }
  }
  for (const auto& child : folder.subFolders()) {
    collectUnplaced(*child, placed, files);
  }
}

// Only the leading occurrence of the root's path goes: a folder inside the root that
// repeats the root's name keeps it.
std::string relativePathBelow(const fs::path& entry, const fs::path& rootURL) {
  std::string_view path = entry.native();
  std::string_view root = rootURL.native();
  // Trailing slashes are dropped from the root, but a lone "/" is kept; with a root of "/a/" the
  // entry "/a/b/c" loses "/a", and trimSlashes then yields "b/c".
  while (root.size() > 1 && root.back() == '/') {
    root.remove_suffix(1);
  }
  if (path.starts_with(root)) {
    path.remove_prefix(root.size());
  }
  return std::string(trimSlashes(path));
}

// Writes to standard output, showing the directory as a file URL with a trailing slash.
void reportEnumerationError(const fs::path& directory, const platform::Error& error) {
  std::cout << "Error while enumerating folder " << fileURLDescription(directory, true) << ": "
            << error.localizedDescription() << std::endl;
}

template <typename Node>
void loadInto(Node& node, const fs::path& directory, const fs::path& rootURL) {
  platform::ErrorPtr error;
  // The entry's own kind, not its link target's: a link to a folder is not walked into, so
  // the scan stays inside the dropped folder and cannot loop.
  auto entries = platform::entriesOfDirectory(directory, /*skipHidden=*/true, &error);
  // An unreadable directory is reported and left empty, and the caller goes on with its siblings.
  if (!entries) {
    reportEnumerationError(directory, *error);
    return;
  }
  for (platform::DirectoryEntry& entry : *entries) {
    fs::path location = directory / entry.name;
    // A failed entry is reported as a read error that carries the POSIX code as its underlying
    // error, with ENOENT as no-such-file and any other code as unknown. It also ends this
    // directory's scan: entries after it are not added, but those already added stay.
    if (entry.error != 0) {
      reportEnumerationError(
          directory,
          platform::Error(platform::kCocoaErrorDomain,
                          entry.error == ENOENT ? platform::kFileReadNoSuchFileError
                                                : platform::kFileReadUnknownError,
                          platform::Dictionary{{platform::kFilePathErrorKey, location.string()}},
                          platform::makeError(platform::kPOSIXErrorDomain, entry.error)));
      return;
    }
    std::string relativePath = relativePathBelow(location, rootURL);
    // Depth first: the child is attached to the node and filled completely before the next sibling
    // is read.
    if (entry.isDirectory) {
      auto folder =
          std::make_shared<VirtualSubFolder>(std::move(entry.name), std::move(relativePath));
      node.subFolders().push_back(folder);
      loadInto(*folder, location, rootURL);
    } else {
      // The file keeps its full path on disk as its source, which collectFilesNotIn matches
      // against.
      node.files().push_back(std::make_shared<VirtualFile>(
          std::move(entry.name), std::move(location), std::move(relativePath)));
    }
  }
}

}  // namespace

void VirtualFolder::collectRelativePaths(std::vector<std::string>& paths) const {
  for (const auto& file : files_) {
    paths.push_back(file->relativePath());
  }
  for (const auto& folder : subFolders_) {
    collectPaths(*folder, paths);
  }
}

void VirtualFolder::collectFilesNotIn(const std::set<fs::path>& placed,
                                      std::vector<std::shared_ptr<VirtualFile>>& files) const {
  for (const auto& file : files_) {
    if (!placed.contains(file->sourceURL())) {
      files.push_back(file);
    }
  }
  for (const auto& folder : subFolders_) {
    collectUnplaced(*folder, placed, files);
  }
}

void loadFolderTree(VirtualFolder& node, const fs::path& directory, const fs::path& rootURL) {
  loadInto(node, directory, rootURL);
}

void loadFolderTree(VirtualSubFolder& node, const fs::path& directory, const fs::path& rootURL) {
  loadInto(node, directory, rootURL);
}

std::shared_ptr<VirtualFolder> scanFolder(const fs::path& folder) {
  auto root = std::make_shared<VirtualFolder>(folder);
  loadFolderTree(*root, folder, folder);
  return root;
}

void insertFileAtPath(const std::shared_ptr<VirtualFile>& file, VirtualSubFolder& folder) {
  std::vector<std::string> components;
  std::string_view rest = file->relativePath();
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    // Empty pieces from doubled, leading or trailing slashes are dropped, so "a//b/" splits into a
    // and b.
    if (!component.empty()) {
      components.emplace_back(component);
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  VirtualSubFolder* current = &folder;
  // Starts at 1 to skip the first component and stops before the last, which is the file's name.
  // "Top/a/b/f.jpg" walks to a and then b under folder, creating either one if missing, and adds
  // the file to b. A path of one or two components puts the file in folder itself.
  for (std::size_t i = 1; i + 1 < components.size(); ++i) {
    const std::string& component = components[i];
    VirtualSubFolder* next = nullptr;
    for (const auto& child : current->subFolders()) {
      if (child->name() == component) {
        next = child.get();
        break;
      }
    }
    if (!next) {
      auto created =
          std::make_shared<VirtualSubFolder>(component, current->relativePath() + "/" + component);
      current->subFolders().push_back(created);
      next = created.get();
    }
    current = next;
  }
  current->files().push_back(file);
}

fs::path appendRelativePath(const fs::path& root, const std::string& relativePath) {
  std::string_view relative = relativePath;
  // Leading slashes are dropped because operator/ with an absolute path would replace root
  // entirely instead of extending it.
  while (!relative.empty() && relative.front() == '/') {
    relative.remove_prefix(1);
  }
  return relative.empty() ? root : root / fs::path(relative);
}

std::string fileURLDescription(const fs::path& path, bool isDirectory) {
  std::string text = "file://";
  // Each byte outside letters, digits and the listed marks is percent-encoded in upper-case hex on
  // its own: a space becomes %20, and each byte of a multi-byte UTF-8 character is encoded
  // separately.
  for (unsigned char c : path.native()) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += platform::hex::encode(std::span(&c, 1), platform::hex::Case::Upper);
    }
  }
  // A directory gets a trailing slash only if its path did not already end in one.
  if (isDirectory && (text.empty() || text.back() != '/')) {
    text += '/';
  }
  return text;
}

// Returns a view into the same characters, so the result must not outlive the string that text
// refers to.
std::string_view trimSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return text;
}
