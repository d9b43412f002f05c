// binary_plist: a bounded reader of binary property lists ("bplist00"), used by plist::parse
// instead of the library underneath, whose reader trusts the object table (it recurses once
// per level, expands shared objects again at every reference, and aborts on a key holding a
// NUL).
//
// The format: the header "bplist00"; the objects, each a marker byte (kind in the high
// nibble, a small size in the low one, 0xF meaning that an integer object with the size
// follows) and its bytes; the offset table, one big-endian offset per object; a 32-byte
// trailer (6 unused bytes, the size of an offset, the size of an object reference, the number
// of objects, the top object's number and the offset table's offset, the last three as
// big-endian 64-bit integers). Containers hold object numbers ("references") of the trailer's
// reference size; a dictionary holds all its key references, then all its value references.
//
// What is read, in the mapping of plist.h:
//   0x08 / 0x09      false / true
//   0x1n             integer of 2^n bytes: 1, 2 and 4 bytes unsigned, 8 bytes signed, 16
//                    bytes a signed 128-bit number that must fit 64 bits (unsigned when its
//                    high half is zero, as written for values above INT64_MAX)
//   0x22 / 0x23      real (float / double)
//   0x33             date, a double of seconds since 2001-01-01; it must be finite
//   0x4n             data
//   0x5n             string of n bytes; ASCII by the format, other bytes are passed on as
//                    they are (as XML text is: see plist.h)
//   0x6n             string of n big-endian UTF-16 units; surrogates must pair
//   0x8n             UID of n+1 bytes, at most 2^32-1, read as {"CF$UID": n}
//   0xAn / 0xCn      array / set (a set reads as an array, as the library did)
//   0xDn             dictionary: keys must be strings; a repeated key keeps its first place
//                    and its last value
// Everything else (null 0x00, fill 0x0F, ordered sets 0xB, the unused kinds) is refused.
//
// Refused as well, before any allocation they would size: a string or key holding NUL, or
// UTF-16 with an unpaired surrogate; a trailer whose sizes, counts or offsets do not fit the data;
// an object offset outside the object area; a count larger than the bytes left could hold; a
// reference to no object; a container that holds itself, directly or further down (a cycle); arrays
// and dictionaries nested deeper than kMaxNestingDepth; and a document whose shared objects would
// expand past the expansion budget (both limits are in plist.h). Reading never recurses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist.h"
#include "platform/value.h"

namespace platform::plist {

// Whether the data starts with the binary header "bplist00".
bool isBinaryPropertyList(const std::uint8_t* bytes, std::size_t size);

// The top object of a binary property list. On failure none, with what was wrong in
// `problem` (for the error's debug description).
// Within the limits too (plist.h), counted before anything is built.
std::optional<Value> readBinaryPropertyList(const std::uint8_t* bytes, std::size_t size,
                                            std::string* problem = nullptr,
                                            const ReadLimits& limits = {});

// A plain binary property list, checked as readBinaryPropertyList checks it, whose objects
// are then looked at where they lie, by object number, instead of being built into one Value
// tree: for a reader that wants a few values out of many objects. Plain: every string is ASCII
// and every dictionary holds at most a few dozen distinct keys, none of them "CF$UID". Then
// strings and keys compare byte for byte as their Values would, a dictionary is what its
// entries say, and only a UID object reads as {"CF$UID": n}. It refers to the bytes, which
// must outlive it. The object numbers handed to it are the top and those read out of its
// arrays and dictionaries.
class BinaryPropertyListView {
 public:
  // The checking reader of a whole list, which readBinaryPropertyList runs too; defined beside
  // them.
  class Reader;

  enum class Kind : std::uint8_t {
    Boolean,
    Integer,
    Real,
    Date,
    Data,
    String,
    UID,
    Array,
    Dictionary
  };

  // None for a list that is not plain, or that readBinaryPropertyList refuses: such a list
  // is read whole instead, which also says what is wrong with it.
  static std::optional<BinaryPropertyListView> open(const std::uint8_t* bytes, std::size_t size);

  std::uint64_t top() const { return top_; }
  Kind kind(std::uint64_t object) const { return nodes_[object].kind; }
  // The elements of an array (or set), the entries of a dictionary; 0 for other kinds.
  std::size_t count(std::uint64_t object) const {
    const Node& node = nodes_[object];
    return node.kind == Kind::Array || node.kind == Kind::Dictionary
               ? static_cast<std::size_t>(node.count)
               : 0;
  }
  // The i-th element of an array, or the i-th value of a dictionary.
  std::uint64_t element(std::uint64_t object, std::size_t i) const {
    const Node& node = nodes_[object];
    return reference(node, node.kind == Kind::Dictionary ? node.count + i : i);
  }
  // The i-th key of a dictionary.
  std::string_view key(std::uint64_t object, std::size_t i) const {
    return keys_[nodes_[object].firstKey + i];
  }
  // The text of a string; empty for other kinds.
  std::string_view string(std::uint64_t object) const {
    const Node& node = nodes_[object];
    if (node.kind != Kind::String) return {};
    return {reinterpret_cast<const char*>(bytes_ + node.body),
            static_cast<std::size_t>(node.count)};
  }
  // The value under the key, when the object is a dictionary holding it.
  std::optional<std::uint64_t> find(std::uint64_t object, std::string_view key) const {
    const Node& node = nodes_[object];
    if (node.kind != Kind::Dictionary) return std::nullopt;
    const std::string_view* keys = keys_.data() + node.firstKey;
    for (std::uint64_t i = 0; i < node.count; ++i) {
      if (keys[i] == key) return reference(node, node.count + i);
    }
    return std::nullopt;
  }
  // The number a UID object holds.
  std::uint64_t uid(std::uint64_t object) const { return nodes_[object].count; }
  // The Value readBinaryPropertyList gives an object that is neither an array nor a
  // dictionary (a UID as {"CF$UID": n}).
  Value value(std::uint64_t object);

  BinaryPropertyListView(BinaryPropertyListView&&) noexcept;
  BinaryPropertyListView& operator=(BinaryPropertyListView&&) noexcept;
  ~BinaryPropertyListView();

 private:
  // What the view needs of an object, for those the check reached: where its bytes or
  // references start, and its element, entry or byte count (for a UID, the number it holds).
  struct Node {
    Kind kind = Kind::Boolean;
    std::uint32_t firstKey = 0;  // of a dictionary, in keys_
    std::size_t body = 0;
    std::uint64_t count = 0;
  };

  explicit BinaryPropertyListView(std::unique_ptr<Reader> reader);

  std::uint64_t reference(const Node& node, std::uint64_t i) const {
    const std::uint8_t* at = bytes_ + node.body + i * referenceSize_;
    std::uint64_t number = 0;
    for (std::size_t b = 0; b < referenceSize_; ++b) number = (number << 8) | at[b];
    return number;
  }

  std::unique_ptr<Reader> reader_;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t referenceSize_ = 1;
  std::uint64_t top_ = 0;
  std::vector<Node> nodes_;             // by object number
  std::vector<std::string_view> keys_;  // every dictionary's keys, one dictionary after another
};

}  // namespace platform::plist
