#include "platform/binary_plist.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "platform/plist_internal.h"
#include "platform/text.h"

namespace platform::plist {

namespace {

constexpr std::uint8_t kHeader[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
constexpr std::size_t kHeaderSize = sizeof(kHeader);
constexpr std::size_t kTrailerSize = 32;

// Object kinds: the marker's high nibble.
enum Kind : std::uint8_t {
  kSingleton = 0x0,  // null, false, true, fill
  kInteger = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kASCIIString = 0x5,
  kUTF16String = 0x6,
  kUID = 0x8,
  kArray = 0xA,
  kSet = 0xC,
  kDictionary = 0xD,
};

constexpr std::uint64_t kValueCost = sizeof(Value);
constexpr std::uint64_t kEntryCost = sizeof(Dictionary::Entry);

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t n) {
  // Offsets and references are one or two bytes in all but the largest lists.
  if (n == 1) return p[0];
  if (n == 2) return (std::uint64_t{p[0]} << 8) | p[1];
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

// Nested in the view, which holds one, so that none of its types is seen outside this file under
// a general name.
class BinaryPropertyListView::Reader {
 public:
  // An object's marker read: its kind, the low nibble, and where its bytes (or references)
  // begin, with the element or byte count for the kinds that have one.
  struct Object {
    std::uint8_t kind = 0;
    std::uint8_t info = 0;
    bool located = false;  // in the reader's table: read from the data already
    // For a container, the longest chain of containers from it down, itself included.
    std::uint32_t height = 0;
    std::uint8_t walk = 0;  // measure()'s state, and what the object expands to there
    std::uint64_t expanded = 0;
    std::uint64_t values = 0;
    std::size_t body = 0;
    std::uint64_t count = 0;
  };

  // One container being read: its references, how far along, and what is built so far.
  struct Frame {
    std::uint64_t index = 0;
    bool dictionary = false;
    std::size_t refs = 0;  // offset of the first (key) reference
    std::uint64_t count = 0;
    std::uint64_t next = 0;
    Array array;
    Dictionary entries;
    std::string key;  // the key of the value being read, for a dictionary
  };

  Reader(const std::uint8_t* bytes, std::size_t size, const ReadLimits& limits = {})
      : bytes_(bytes), size_(size), maxValues_(limits.maxValues) {
    const std::uint64_t scaled = size > std::numeric_limits<std::uint64_t>::max() / kExpansionFactor
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(size) * kExpansionFactor;
    budget_ = std::min(std::max(kMinExpansionBudget, scaled), limits.maxExpandedBytes);
  }

  std::optional<Value> read() {
    if (!readTrailer() || !measure()) return std::nullopt;
    onPath_.assign(static_cast<std::size_t>(objectCount_), 0);
    if (!charge(kValueCost)) return std::nullopt;
    Value value;
    if (!enter(topObject_, value)) return std::nullopt;
    if (stack_.empty()) return value;
    for (;;) {
      Frame& frame = stack_.back();
      if (frame.next < frame.count) {
        const std::uint64_t i = frame.next++;
        std::uint64_t child = 0;
        if (frame.dictionary) {
          std::uint64_t keyIndex = 0;
          if (!reference(frame.refs, i, keyIndex) || !readKey(keyIndex, frame.key) ||
              !reference(frame.refs, frame.count + i, child)) {
            return std::nullopt;
          }
        } else if (!reference(frame.refs, i, child)) {
          return std::nullopt;
        }
        Value element;
        const std::size_t depth = stack_.size();
        if (!enter(child, element)) return std::nullopt;
        if (stack_.size() > depth) continue;  // a container: read its elements first
        add(stack_.back(), std::move(element));
        continue;
      }
      Value done =
          frame.dictionary ? Value(std::move(frame.entries)) : Value(std::move(frame.array));
      onPath_[static_cast<std::size_t>(frame.index)] = 0;
      stack_.pop_back();
      if (stack_.empty()) return done;
      add(stack_.back(), std::move(done));
    }
  }

  // Whether read() would read the list, for a list whose strings are all ASCII (false for
  // one that holds another), without reading it: with no UTF-16 text measure() sums exactly
  // what read() charges, the longest chain of nested containers is what read() would nest,
  // and each object is checked once, as read() checks it at every reference.
  bool check() {
    // Nothing is read into Values or charged while checking: measure() holds the sums.
    checking_ = true;
    build_ = false;
    charging_ = false;
    const bool checked = readTrailer() && measure();
    checking_ = false;
    build_ = true;
    charging_ = true;
    if (!checked) return false;
    if (located_[static_cast<std::size_t>(topObject_)].height > kMaxNestingDepth) {
      return fail("Arrays and dictionaries nest too deeply.");
    }
    return true;
  }

  // After a check: the objects it reached, with what was read of each.
  const Object& object(std::uint64_t index) const {
    return located_[static_cast<std::size_t>(index)];
  }
  std::uint64_t objectCount() const { return objectCount_; }
  std::uint64_t topObject() const { return topObject_; }
  std::uint8_t referenceSize() const { return refSize_; }
  const std::uint8_t* bytes() const { return bytes_; }
  std::uint64_t referenceAt(std::size_t refs, std::uint64_t i) const {
    return readBigEndian(bytes_ + refs + static_cast<std::size_t>(i) * refSize_, refSize_);
  }

  // The Value read for a reached object that is neither an array nor a dictionary, charging
  // nothing: the check has charged for it.
  Value scalar(std::uint64_t index) {
    const bool charging = charging_;
    const bool build = build_;
    charging_ = false;
    build_ = true;
    Value value;
    enter(index, value);
    charging_ = charging;
    build_ = build;
    return value;
  }

  const std::string& problem() const { return problem_; }

 private:
  // Before anything is built: a walk over the objects reachable from the top, each visited
  // once (without recursing), that refuses reference cycles and sums what every object
  // expands to and how many values it makes, so that a document whose shared objects expand
  // past the budget or the count is refused in time proportional to its own size. The size is
  // a lower bound of what read() charges (a UTF-16 string counts a byte a unit), which stays
  // the exact check; the count is exact.
  bool measure() {
    enum : std::uint8_t { kUnseen, kOpen, kDone };
    struct Visit {
      std::uint64_t index;
      std::size_t refs;
      std::uint64_t count;
      std::uint64_t next;
      std::uint64_t sum;
      bool dictionary;
      std::uint32_t height = 0;  // of the tallest container below
      std::uint64_t values = 1;  // itself and everything below
    };
    // Sums stop just past the budget (every term is far below 2^63).
    auto add = [limit = budget_ + 1](std::uint64_t a, std::uint64_t b) {
      return std::min(limit, a + b);
    };
    const std::uint64_t valueLimit =
        maxValues_ < std::numeric_limits<std::uint64_t>::max() ? maxValues_ + 1 : maxValues_;
    auto addValues = [valueLimit](std::uint64_t a, std::uint64_t b) {
      return std::min(valueLimit, a + b);
    };
    auto valuesOf = [this](std::size_t i) -> std::uint64_t& { return located_[i].values; };
    // Kept with each object's marker: where the walk stands with it, and what it expands to.
    auto state = [this](std::size_t i) -> std::uint8_t& { return located_[i].walk; };
    auto expanded = [this](std::size_t i) -> std::uint64_t& { return located_[i].expanded; };
    std::vector<Visit> stack;
    // Most lists nest a few levels.
    stack.reserve(8);
    // Starts the object: a container is pushed, anything else is measured at once.
    auto open = [&](std::uint64_t index, std::uint64_t& cost) -> bool {
      const auto i = static_cast<std::size_t>(index);
      if (state(i) == kDone) {
        cost = expanded(i);
        return true;
      }
      if (state(i) == kOpen) return fail("A container holds itself (a reference cycle).");
      const Object* found = located(index);
      if (!found) return false;
      const Object& object = *found;
      cost = 0;
      switch (object.kind) {
      case kArray:
      case kSet:
      case kDictionary: {
        const bool dictionary = object.kind == kDictionary;
        if (!referencesFit(object)) {
          return false;
        }
        // Every path the walk takes is one that read() would take as well.
        if (stack.size() >= kMaxNestingDepth) {
          return fail("Arrays and dictionaries nest too deeply.");
        }
        state(i) = kOpen;
        const std::uint64_t slots =
            object.count * (dictionary ? kValueCost + kEntryCost : kValueCost);
        stack.push_back({index, object.body, object.count, 0, slots, dictionary, 0, 1});
        return true;
      }
      case kData:
      case kASCIIString:
      case kUTF16String:
        cost = object.count;
        break;
      case kUID:
        cost = kValueCost + kEntryCost + std::strlen(kUIDKey);
        break;
      default:
        break;
      }
      // Checked once here, as read() would check it at every reference.
      if (checking_ && !checkScalar(index, object)) return false;
      state(i) = kDone;
      expanded(i) = cost;
      valuesOf(i) = 1;
      return true;
    };
    std::uint64_t total = 0;
    if (!open(topObject_, total)) return false;
    while (!stack.empty()) {
      Visit& visit = stack.back();
      if (visit.next < visit.count) {
        const std::uint64_t n = visit.next++;
        std::uint64_t child = 0, cost = 0;
        if (visit.dictionary) {
          // Keys are strings (read() checks): their bytes count.
          if (!reference(visit.refs, n, child)) return false;
          const Object* key = located(child);
          if (!key) return false;
          if (key->kind == kASCIIString || key->kind == kUTF16String) {
            visit.sum = add(visit.sum, key->count);
          }
          if (checking_) {
            if (key->kind != kASCIIString) return fail("A dictionary key is not an ASCII string.");
            // A key that many dictionaries share is checked once, and costs as a value what
            // open() would find.
            const auto k = static_cast<std::size_t>(child);
            if (state(k) != kDone) {
              if (!checkScalar(child, *key)) return false;
              state(k) = kDone;
              expanded(k) = key->count;
              valuesOf(k) = 1;
            }
          }
          if (!reference(visit.refs, visit.count + n, child)) return false;
        } else if (!reference(visit.refs, n, child)) {
          return false;
        }
        const std::size_t before = stack.size();
        if (!open(child, cost)) return false;
        if (stack.size() == before) {
          stack.back().sum = add(stack.back().sum, cost);
          Visit& parent = stack.back();
          const Object& reached = located_[static_cast<std::size_t>(child)];
          parent.height = std::max(parent.height, reached.height);
          parent.values = addValues(parent.values, reached.values);
        }
        continue;
      }
      const Visit done = visit;
      stack.pop_back();
      state(static_cast<std::size_t>(done.index)) = kDone;
      expanded(static_cast<std::size_t>(done.index)) = done.sum;
      valuesOf(static_cast<std::size_t>(done.index)) = done.values;
      // Chains are at most as long as the table (a cycle is refused), far below 2^32.
      const std::uint32_t height = done.height + 1;
      located_[static_cast<std::size_t>(done.index)].height = height;
      if (stack.empty()) {
        total = done.sum;
      } else {
        stack.back().sum = add(stack.back().sum, done.sum);
        stack.back().height = std::max(stack.back().height, height);
        stack.back().values = addValues(stack.back().values, done.values);
      }
    }
    if (add(total, kValueCost) > budget_) {
      return fail("The property list's shared objects expand past what its size allows.");
    }
    if (located_[static_cast<std::size_t>(topObject_)].values > maxValues_) {
      return fail("The property list holds more values than its reader takes.");
    }
    return true;
  }

  bool fail(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
    return false;
  }

  bool charge(std::uint64_t cost) {
    if (!charging_) return true;
    if (cost > budget_) {
      return fail("The property list's shared objects expand past what its size allows.");
    }
    budget_ -= cost;
    return true;
  }

  static void add(Frame& frame, Value value) {
    if (frame.dictionary) {
      frame.entries.set(std::move(frame.key), std::move(value));
      frame.key.clear();
    } else {
      frame.array.push_back(std::move(value));
    }
  }

  bool readTrailer() {
    if (size_ < kHeaderSize + kTrailerSize + 2 || std::memcmp(bytes_, kHeader, kHeaderSize) != 0) {
      return fail("Too short for a binary property list.");
    }
    const std::uint8_t* trailer = bytes_ + size_ - kTrailerSize;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    topObject_ = readBigEndian(trailer + 16, 8);
    const std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
      return fail("The trailer's offset or reference size is not 1 to 8 bytes.");
    }
    const std::uint64_t tableEnd = size_ - kTrailerSize;
    // At least one byte of objects lies between the header and the offset table.
    if (tableOffset <= kHeaderSize || tableOffset >= tableEnd) {
      return fail("The offset table lies outside the data.");
    }
    if (objectCount_ == 0 || objectCount_ > (tableEnd - tableOffset) / offsetSize_) {
      return fail("The trailer counts more objects than the offset table holds.");
    }
    if (topObject_ >= objectCount_) return fail("The top object is not in the object table.");
    tableOffset_ = static_cast<std::size_t>(tableOffset);
    located_.assign(static_cast<std::size_t>(objectCount_), Object());
    return true;
  }

  // The object number held by the i-th reference of a container.
  bool reference(std::size_t refs, std::uint64_t i, std::uint64_t& index) {
    // The container's count was checked against the bytes, so this stays inside them.
    index = readBigEndian(bytes_ + refs + static_cast<std::size_t>(i) * refSize_, refSize_);
    if (index >= objectCount_) return fail("A reference points to no object.");
    return true;
  }

  // Each object's marker is read once; the walks read it again from the table.
  const Object* located(std::uint64_t index) {
    Object& known = located_[static_cast<std::size_t>(index)];
    if (!known.located) {
      if (!locateInData(index, known)) return nullptr;
      known.located = true;
    }
    return &known;
  }

  bool locate(std::uint64_t index, Object& object) {
    const Object* known = located(index);
    if (known) object = *known;
    return known != nullptr;
  }

  bool locateInData(std::uint64_t index, Object& object) {
    const std::uint64_t offset = readBigEndian(
        bytes_ + tableOffset_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_);
    if (offset < kHeaderSize || offset >= tableOffset_) {
      return fail("An object's offset lies outside the object area.");
    }
    std::size_t at = static_cast<std::size_t>(offset);
    const std::uint8_t marker = bytes_[at++];
    object.kind = marker >> 4;
    object.info = marker & 0x0F;
    object.count = object.info;
    switch (object.kind) {
    case kData:
    case kASCIIString:
    case kUTF16String:
    case kArray:
    case kSet:
    case kDictionary:
      if (object.info == 0x0F) {
        // The count follows as an integer object of 1, 2, 4 or 8 bytes.
        if (at >= tableOffset_ || (bytes_[at] >> 4) != kInteger || (bytes_[at] & 0x0F) > 3) {
          return fail("An object's count is not an integer.");
        }
        const std::size_t width = std::size_t{1} << (bytes_[at] & 0x0F);
        ++at;
        if (width > tableOffset_ - at) return fail("An object's count runs past the objects.");
        object.count = readBigEndian(bytes_ + at, width);
        at += width;
      }
      break;
    default:
      break;
    }
    object.body = at;
    return true;
  }

  // Whether `count` items of `width` bytes fit between the object's body and the offset
  // table.
  // A container's references (two per dictionary entry) lie within the object area.
  bool referencesFit(const Object& object) {
    const std::uint64_t perEntry = object.kind == kDictionary ? 2 : 1;
    return fits(object, object.count, perEntry * refSize_);
  }

  bool fits(const Object& object, std::uint64_t count, std::uint64_t width) {
    const std::uint64_t room = tableOffset_ - object.body;
    if (count > room / width) return fail("An object's count is larger than its bytes could hold.");
    return true;
  }

  bool readKey(std::uint64_t index, std::string& key) {
    Object object;
    if (!locate(index, object)) return false;
    if (object.kind != kASCIIString && object.kind != kUTF16String) {
      return fail("A dictionary key is not a string.");
    }
    return readString(object, key);
  }

  bool readString(const Object& object, std::string& text) {
    if (object.kind == kASCIIString) {
      if (!fits(object, object.count, 1) || !charge(object.count)) return false;
      const char* begin = reinterpret_cast<const char*>(bytes_ + object.body);
      const std::size_t length = static_cast<std::size_t>(object.count);
      if (std::memchr(begin, 0, length)) return fail("A string holds NUL.");
      // Text only checked is not kept (only UTF-16 text is read into it, to be checked).
      if (build_) text.assign(begin, length);
      return true;
    }
    // UTF-16: one to three UTF-8 bytes a unit (a pair takes four for two).
    if (!fits(object, object.count, 2) || !charge(object.count)) return false;
    const std::uint8_t* units = bytes_ + object.body;
    const std::size_t count = static_cast<std::size_t>(object.count);
    text.clear();
    text.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t c = (std::uint32_t{units[2 * i]} << 8) | units[2 * i + 1];
      if (c >= 0xD800 && c <= 0xDBFF) {
        const std::uint32_t low =
            i + 1 < count ? (std::uint32_t{units[2 * i + 2]} << 8) | units[2 * i + 3] : 0;
        if (low < 0xDC00 || low > 0xDFFF) return fail("A string holds an unpaired surrogate.");
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return fail("A string holds an unpaired surrogate.");
      } else if (c == 0) {
        return fail("A string holds NUL.");
      }
      platform::text::appendUTF8(text, c);
    }
    return charge(text.size() > count ? text.size() - count : 0);
  }

  bool readInteger(const Object& object, Value& value) {
    if (object.info > 4) return fail("An integer is not 1, 2, 4, 8 or 16 bytes.");
    const std::size_t width = std::size_t{1} << object.info;
    if (!fits(object, 1, width)) return false;
    const std::uint8_t* p = bytes_ + object.body;
    const auto keep = [&](Value read) {
      if (build_) value = std::move(read);
    };
    if (width < 8) {
      keep(Value(static_cast<std::int64_t>(readBigEndian(p, width))));
    } else if (width == 8) {
      keep(Value(static_cast<std::int64_t>(readBigEndian(p, 8))));
    } else {
      const std::uint64_t high = readBigEndian(p, 8);
      const std::uint64_t low = readBigEndian(p + 8, 8);
      constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
      if (high == 0) {
        keep(low < kTopBit ? Value(static_cast<std::int64_t>(low)) : Value(low));
      } else if (high == ~std::uint64_t{0} && (low & kTopBit)) {
        keep(Value(static_cast<std::int64_t>(low)));
      } else {
        return fail("An integer does not fit 64 bits.");
      }
    }
    return true;
  }

  bool readDouble(const Object& object, double& result) {
    if (object.info == 2) {
      if (!fits(object, 1, 4)) return false;
      const auto bits = static_cast<std::uint32_t>(readBigEndian(bytes_ + object.body, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      result = f;
      return true;
    }
    if (object.info == 3) {
      if (!fits(object, 1, 8)) return false;
      const std::uint64_t bits = readBigEndian(bytes_ + object.body, 8);
      std::memcpy(&result, &bits, sizeof result);
      return true;
    }
    return fail("A real is not 4 or 8 bytes.");
  }

  // What enter() checks of an object that is no container, refusing UTF-16 text (while
  // checking, which reads and charges nothing).
  bool checkScalar(std::uint64_t index, const Object& object) {
    if (object.kind == kUTF16String) return fail("A string is not ASCII.");
    return enterLocated(index, object, unusedValue_);
  }

  // Reads the object: a scalar into `value`, or a container pushed onto the stack for the
  // loop in read() to fill.
  bool enter(std::uint64_t index, Value& value) {
    Object object;
    return locate(index, object) && enterLocated(index, object, value);
  }

  bool enterLocated(std::uint64_t index, const Object& object, Value& value) {
    switch (object.kind) {
    case kSingleton:
      if (object.info == 0x08 || object.info == 0x09) {
        if (build_) value = Value(object.info == 0x09);
        return true;
      }
      return fail("The property list holds null or fill, which no value stands for.");
    case kInteger:
      return readInteger(object, value);
    case kReal: {
      double real = 0;
      if (!readDouble(object, real)) return false;
      if (build_) value = Value(real);
      return true;
    }
    case kDate: {
      double seconds = 0;
      if (object.info != 3) return fail("A date is not 8 bytes.");
      if (!readDouble(object, seconds)) return false;
      if (!std::isfinite(seconds)) return fail("A date is not a finite time.");
      if (build_) value = Value(Date::fromTimeIntervalSinceReferenceDate(seconds));
      return true;
    }
    case kData: {
      if (!fits(object, object.count, 1) || !charge(object.count)) return false;
      if (build_) value = Value(Data(bytes_ + object.body, static_cast<std::size_t>(object.count)));
      return true;
    }
    case kASCIIString:
    case kUTF16String: {
      if (!build_) return readString(object, scratch_);
      std::string text;
      if (!readString(object, text)) return false;
      value = Value(std::move(text));
      return true;
    }
    case kUID: {
      const std::size_t width = std::size_t{object.info} + 1;
      if (!fits(object, 1, width)) return false;
      const std::uint8_t* p = bytes_ + object.body;
      const std::size_t leading = width > 8 ? width - 8 : 0;
      for (std::size_t i = 0; i < leading; ++i) {
        if (p[i] != 0) return fail("A UID is larger than 2^32-1.");
      }
      const std::uint64_t uid = readBigEndian(p + leading, width - leading);
      if (uid > std::numeric_limits<std::uint32_t>::max()) {
        return fail("A UID is larger than 2^32-1.");
      }
      if (!charge(kValueCost + kEntryCost + std::strlen(kUIDKey))) return false;
      if (build_) {
        Dictionary reference;
        reference.set(kUIDKey, Value(static_cast<std::int64_t>(uid)));
        value = Value(std::move(reference));
      }
      return true;
    }
    case kArray:
    case kSet:
    case kDictionary: {
      const bool dictionary = object.kind == kDictionary;
      if (!referencesFit(object)) {
        return false;
      }
      if (onPath_[static_cast<std::size_t>(index)]) {
        return fail("A container holds itself (a reference cycle).");
      }
      if (stack_.size() >= kMaxNestingDepth) {
        return fail("Arrays and dictionaries nest too deeply.");
      }
      if (!charge(object.count * (dictionary ? kValueCost + kEntryCost : kValueCost))) {
        return false;
      }
      onPath_[static_cast<std::size_t>(index)] = 1;
      Frame& frame = stack_.emplace_back();
      frame.index = index;
      frame.dictionary = dictionary;
      frame.refs = object.body;
      frame.count = object.count;
      // Room for every element at once: the budget above has already been charged for them.
      if (!build_) {
      } else if (dictionary) {
        frame.entries.reserve(static_cast<std::size_t>(object.count));
      } else {
        frame.array.reserve(static_cast<std::size_t>(object.count));
      }
      return true;
    }
    default:
      return fail("Unknown kind of binary property list object.");
    }
  }

  const std::uint8_t* bytes_;
  std::size_t size_;
  std::uint8_t offsetSize_ = 0;
  std::uint8_t refSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  std::size_t tableOffset_ = 0;
  std::uint64_t budget_ = 0;
  std::uint64_t maxValues_ = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint8_t> onPath_;  // containers being read, by object number
  std::vector<Object> located_;       // markers read, by object number
  std::vector<Frame> stack_;
  std::string scratch_;  // UTF-16 text read only to be checked
  bool build_ = true;
  bool charging_ = true;
  bool checking_ = false;  // measure() checks each object as read() would
  Value unusedValue_;      // what checking reads into, which it leaves as it is
  std::string problem_;
};

bool isBinaryPropertyList(const std::uint8_t* bytes, std::size_t size) {
  return size >= kHeaderSize && std::memcmp(bytes, kHeader, kHeaderSize) == 0;
}

std::optional<Value> readBinaryPropertyList(const std::uint8_t* bytes, std::size_t size,
                                            std::string* problem, const ReadLimits& limits) {
  BinaryPropertyListView::Reader reader(bytes, size, limits);
  auto value = reader.read();
  if (!value && problem) *problem = reader.problem();
  return value;
}

BinaryPropertyListView::BinaryPropertyListView(std::unique_ptr<Reader> reader)
    : reader_(std::move(reader)) {}
BinaryPropertyListView::BinaryPropertyListView(BinaryPropertyListView&&) noexcept = default;
BinaryPropertyListView&
BinaryPropertyListView::operator=(BinaryPropertyListView&&) noexcept = default;
BinaryPropertyListView::~BinaryPropertyListView() = default;

std::optional<BinaryPropertyListView> BinaryPropertyListView::open(const std::uint8_t* bytes,
                                                                   std::size_t size) {
  // Enough for the records this program writes; a larger dictionary is read whole instead of
  // having its keys compared pairwise here.
  constexpr std::uint64_t kMostEntries = 64;
  auto reader = std::make_unique<Reader>(bytes, size);
  if (!reader->check()) return std::nullopt;
  BinaryPropertyListView view(std::move(reader));
  const Reader& read = *view.reader_;
  view.bytes_ = bytes;
  view.referenceSize_ = read.referenceSize();
  view.top_ = read.topObject();
  view.nodes_.resize(static_cast<std::size_t>(read.objectCount()));
  view.keys_.reserve(static_cast<std::size_t>(read.objectCount()));
  for (std::uint64_t index = 0; index < read.objectCount(); ++index) {
    const Reader::Object& object = read.object(index);
    if (!object.located) continue;
    Node& node = view.nodes_[static_cast<std::size_t>(index)];
    node.body = object.body;
    node.count = object.count;
    switch (object.kind) {
    case kSingleton:
      node.kind = Kind::Boolean;
      break;
    case kInteger:
      node.kind = Kind::Integer;
      break;
    case kReal:
      node.kind = Kind::Real;
      break;
    case kDate:
      node.kind = Kind::Date;
      break;
    case kData:
      node.kind = Kind::Data;
      break;
    case kUID:
      node.kind = Kind::UID;
      // Checked: at most 2^32-1, in the last four of its bytes.
      node.count = readBigEndian(bytes + object.body, std::size_t{object.info} + 1);
      break;
    case kArray:
    case kSet:
      node.kind = Kind::Array;
      break;
    case kDictionary:
      node.kind = Kind::Dictionary;
      break;
    default:  // ASCII: the check refuses other text
      node.kind = Kind::String;
      break;
    }
    if (object.kind != kDictionary) continue;
    if (object.count > kMostEntries ||
        view.keys_.size() + object.count > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    node.firstKey = static_cast<std::uint32_t>(view.keys_.size());
    for (std::uint64_t i = 0; i < object.count; ++i) {
      const Reader::Object& key = read.object(read.referenceAt(object.body, i));
      const std::string_view name(reinterpret_cast<const char*>(bytes + key.body),
                                  static_cast<std::size_t>(key.count));
      if (name == kUIDKey) return std::nullopt;
      const auto first = view.keys_.begin() + node.firstKey;
      if (std::find(first, view.keys_.end(), name) != view.keys_.end()) return std::nullopt;
      view.keys_.push_back(name);
    }
  }
  return view;
}

Value BinaryPropertyListView::value(std::uint64_t object) { return reader_->scalar(object); }

}  // namespace platform::plist
