// PathText: a path's folder, last name, stem and extension, and the order of two paths, read
// from the path's text exactly as std::filesystem reads them, but without splitting the path
// into components: the rename walk asks these once or more per file of a batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

// The folder and the last name of a path, as parent_path() and filename() give them. Views
// into the path's own text where a single separator comes before a name that ends the text;
// copies otherwise. Valid while the path lives.
class PathSplit {
 public:
  explicit PathSplit(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const std::size_t slash = text.rfind('/');
    // A repeated separator before the name or a trailing one changes what the components
    // are; a name at the very start has no separator to split at.
    if (slash != std::string::npos && slash + 1 < text.size() &&
        (slash == 0 || text[slash - 1] != '/')) {
      directory_ = std::string_view(text).substr(0, slash == 0 ? 1 : slash);
      name_ = std::string_view(text).substr(slash + 1);
      return;
    }
    plain_ = false;
    ownedDirectory_ = path.parent_path().native();
    ownedName_ = path.filename().native();
    directory_ = ownedDirectory_;
    name_ = ownedName_;
  }
  PathSplit(const PathSplit&) = delete;
  PathSplit& operator=(const PathSplit&) = delete;

  std::string_view directory() const { return directory_; }
  std::string_view name() const { return name_; }
  // The folder joined with a name that holds no separator, as `parent_path() / name`.
  std::filesystem::path joined(std::string_view name) const {
    if (!plain_) return std::filesystem::path(directory_) / name;
    std::string text;
    text.reserve(directory_.size() + 1 + name.size());
    text.append(directory_);
    if (text != "/") text.push_back('/');
    text.append(name);
    return std::filesystem::path(std::move(text));
  }

 private:
  std::string_view directory_;
  std::string_view name_;
  bool plain_ = true;
  std::string ownedDirectory_;
  std::string ownedName_;
};

// Where the extension of a last name starts (its dot), as extension() finds it; npos for a
// name without one: no dot, only a leading dot (".profile"), ".", "..".
inline std::size_t extensionDot(std::string_view name) {
  if (name.empty() || (name.size() <= 2 && name.front() == '.')) return std::string_view::npos;
  const std::size_t dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}
// The extension without its dot; empty when there is none.
inline std::string_view extensionOfName(std::string_view name) {
  const std::size_t dot = extensionDot(name);
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}
// The name without its extension, as stem() gives it.
inline std::string_view stemOfName(std::string_view name) {
  return name.substr(0, extensionDot(name));
}

// How many bytes two texts have alike from their start. Paths of one batch share long
// folders, so the bytes are compared eight at a time.
inline std::size_t commonPrefixLength(std::string_view x, std::string_view y) {
  const std::size_t common = std::min(x.size(), y.size());
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= common; i += sizeof(std::uint64_t)) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, x.data() + i, sizeof a);
    std::memcpy(&b, y.data() + i, sizeof b);
    if (a != b) break;
  }
  while (i < common && x[i] == y[i]) ++i;
  return i;
}

// Whether `a` sorts before `b` in the order of std::filesystem::path (component by
// component), so that a sorted list can be merged with a map keyed by paths. Decided from the
// text where it can be; the few spellings that could order otherwise are left to the paths.
inline bool pathLess(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  const std::size_t i = commonPrefixLength(x, y);
  if (i > 0 && x[0] == '/') {
    // Both absolute and alike up to i, so their components are alike up to the one that
    // holds i. There a component that ends is a prefix of one that goes on, so it sorts
    // first: the end of the text before a separator before any other byte. Only where a
    // separator meets another right after one do the texts not tell (repeated separators
    // count once).
    const bool xEnds = i == x.size();
    const bool yEnds = i == y.size();
    if (xEnds && yEnds) return false;
    const bool xSeparator = !xEnds && x[i] == '/';
    const bool ySeparator = !yEnds && y[i] == '/';
    if (x[i - 1] != '/' || (!xSeparator && !ySeparator)) {
      const auto rank = [](bool ends, bool separator, char c) {
        return ends ? -2 : separator ? -1 : static_cast<int>(static_cast<unsigned char>(c));
      };
      return rank(xEnds, xSeparator, xEnds ? '\0' : x[i]) <
             rank(yEnds, ySeparator, yEnds ? '\0' : y[i]);
    }
  }
  return a.compare(b) < 0;
}
