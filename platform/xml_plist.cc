#include "platform/xml_plist.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/c_locale.h"
#include "platform/plist.h"
#include "platform/text.h"

namespace platform::plist {

namespace {

constexpr const char* kNotAPropertyList = "Not an XML or binary property list.";
constexpr const char* kTooDeep = "Arrays and dictionaries nest too deeply.";

// Seconds from 1970 to the reference date 2001-01-01.
constexpr std::int64_t kReferenceDateOffset = 978307200;

// Whitespace as the C library's number readers skip it in the C locale.
bool isCSpace(char c) { return detail::isXMLSpace(c) || c == '\v' || c == '\f'; }

// A piece of an element's text: plain text (entities still in it) or a CDATA section's.
struct Piece {
  const char* begin;
  std::size_t size;
  bool cdata;
  std::string_view view() const { return {begin, size}; }
};

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// strtoull(text, nullptr, 0) in the C locale, on text that ends where the view does.
std::uint64_t readUnsigned(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '0') {
    if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        digitValue(text[i + 2]) < 16) {
      base = 16;
      i += 2;
    } else {
      base = 8;
    }
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const int d = digitValue(text[i]);
    if (d >= base) break;
    const auto next = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                    static_cast<unsigned>(base)) {
      overflow = true;
    }
    value = next;
  }
  if (overflow) return std::numeric_limits<std::uint64_t>::max();
  return negative ? 0 - value : value;
}

// A character reference's number as strtoull reads it with the base given, or 0 where it does
// not read the whole text (0 is no character either). A sign makes it no character: a minus
// wraps past the last one.
std::uint64_t readCharacterNumber(std::string_view text, int base) {
  std::size_t i = 0;
  while (i < text.size() && isCSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    if (text[i++] == '-') return 0;
  }
  if (base == 16 && i + 2 < text.size() && text[i] == '0' &&
      (text[i + 1] == 'x' || text[i + 1] == 'X') && digitValue(text[i + 2]) < 16) {
    i += 2;
  }
  if (i == text.size()) return 0;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = digitValue(text[i]);
    if (d >= base) return 0;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (value > 0x10FFFF) return value;  // no character, and no overflow on the way
  }
  return value;
}

Value integerValue(std::string_view text) {
  // The element's own sign is taken off before the number is read (which may carry another).
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const std::uint64_t bits = readUnsigned(text);
  if (negative) return Value(static_cast<std::int64_t>(0 - bits));
  if (bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Value(static_cast<std::int64_t>(bits));
  }
  return Value(bits);
}

// atof in the C locale. Plain decimal text, the form every writer uses, is read without a copy;
// both readers round correctly, so they agree wherever the short one reads all of the text.
double realValue(std::string_view text) {
  const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() > first && text[first] >= '0' && text[first] <= '9') {
    double value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (problem == std::errc() && end == text.data() + text.size()) return value;
  }
  const std::string copy(text);
  const CLocaleScope cLocale;
  return std::strtod(copy.c_str(), nullptr);
}

// Days from 1970-01-01 to the first of the month (1 to 12) in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<std::uint64_t>(year - era * 400);
  const std::uint64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const std::uint64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Seconds since 2001 of a date's text (the first piece of it), as the library computes them
// before it narrows them to 32 bits.
std::int64_t dateSeconds(std::string_view text) {
  char stamp[32];
  std::memcpy(stamp, text.data(), text.size());
  stamp[text.size()] = '\0';
  std::tm parts{};
  {
    const CLocaleScope cLocale;
    ::strptime(stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
  }
  // The fields strptime fills lie in range (a month 0 to 11); a failed read leaves zeros.
  const std::int64_t days =
      daysFromCivil(std::int64_t{parts.tm_year} + 1900, static_cast<unsigned>(parts.tm_mon) + 1) +
      parts.tm_mday - 1;
  const std::int64_t seconds = days * 86400 + std::int64_t{parts.tm_hour} * 3600 +
                               std::int64_t{parts.tm_min} * 60 + parts.tm_sec;
  return seconds - kReferenceDateOffset;
}

// The library's base64 reading: each group of four counted characters gives up to three
// bytes; '=' counts but gives none.
Data base64Value(std::string_view text) {
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    table['='] = -2;
    return table;
  }();
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  int group[4];
  int count = 0;
  for (const char c : text) {
    const int w = kTable[static_cast<unsigned char>(c)];
    if (w == -1) continue;
    group[count++] = w;
    if (count < 4) continue;
    count = 0;
    if (group[0] >= 0 && group[1] >= 0) {
      out.push_back(static_cast<std::uint8_t>((group[0] << 2) + (group[1] >> 4)));
    }
    if (group[1] >= 0 && group[2] >= 0) {
      out.push_back(static_cast<std::uint8_t>((group[1] << 4) + (group[2] >> 2)));
    }
    if (group[2] >= 0 && group[3] >= 0) {
      out.push_back(static_cast<std::uint8_t>((group[2] << 6) + group[3]));
    }
  }
  return Data(std::move(out));
}

// Appends a piece of text with its entities decoded; false for an entity the library refuses.
// An '&' that is the piece's last character stays as it is, as the library leaves it.
bool appendDecoded(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos || amp + 1 >= text.size()) {
      out.append(text.substr(start));
      return true;
    }
    out.append(text.substr(start, amp - start));
    const std::size_t semicolon = text.find(';', amp + 1);
    if (semicolon == std::string_view::npos) return false;
    const std::string_view name = text.substr(amp + 1, semicolon - amp - 1);
    if (name.starts_with("amp")) {
      out.push_back('&');
    } else if (name.starts_with("apos")) {
      out.push_back('\'');
    } else if (name.starts_with("quot")) {
      out.push_back('"');
    } else if (name.starts_with("lt")) {
      out.push_back('<');
    } else if (name.starts_with("gt")) {
      out.push_back('>');
    } else if (!name.empty() && name[0] == '#' && name.size() <= 8) {
      // strtoull with the base fixed, which must read every character up to the ';'.
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      const std::uint64_t value = readCharacterNumber(name.substr(hex ? 2 : 1), hex ? 16 : 10);
      if (value == 0 || value > 0x10FFFF) return false;
      text::appendUTF8(out, static_cast<char32_t>(value));
    } else {
      return false;
    }
    start = semicolon + 1;
  }
}

// One container being read: where its elements start on the reader's stacks, and the key it
// goes under in the dictionary that holds it.
struct XmlFrame {
  bool dictionary = false;
  std::size_t start = 0;
  std::string key;
};

class Reader {
 public:
  Reader(const char* begin, const char* end, const ReadLimits& limits)
      : c_{begin, end}, limits_(limits) {}

  std::optional<Value> read();
  const std::string& problem() const { return problem_; }

 private:
  enum class Kind {
    Dictionary,
    Array,
    Integer,
    Real,
    True,
    False,
    String,
    Key,
    Data,
    Date,
    Unknown,
  };

  static Kind kindOf(std::string_view tag) {
    switch (tag.size()) {
    case 3:
      if (tag == "key") return Kind::Key;
      break;
    case 4:
      if (tag == "dict") return Kind::Dictionary;
      if (tag == "real") return Kind::Real;
      if (tag == "true") return Kind::True;
      if (tag == "data") return Kind::Data;
      if (tag == "date") return Kind::Date;
      break;
    case 5:
      if (tag == "array") return Kind::Array;
      if (tag == "false") return Kind::False;
      break;
    case 6:
      if (tag == "string") return Kind::String;
      break;
    case 7:
      if (tag == "integer") return Kind::Integer;
      break;
    default:
      break;
    }
    return Kind::Unknown;
  }

  // The first problem found stands (a limit passed inside add, say).
  std::nullopt_t fail(const char* why) {
    if (problem_.empty()) problem_ = why;
    return std::nullopt;
  }

  bool skipSpecial();
  bool readPieces(std::string_view tag, bool skipSpace);
  std::string_view joinedPieces();
  bool readScalar(Kind kind, std::string_view tag, bool empty, Value& value);
  bool add(Value value);
  bool count(const Value& value, std::size_t keyLength, bool inDictionary);
  Value close(const XmlFrame& frame);

  detail::XMLCursor c_;
  std::vector<Piece> pieces_;
  std::string joined_;
  std::vector<char> path_;    // open elements: 'p' plist, 'd' dict, 'a' array
  std::vector<XmlFrame> chain_;  // the containers a value goes into, the first the document
  // The elements of the open containers, each container's after its parent's: a container is
  // made once, at its size, when it closes.
  std::vector<Value> items_;
  std::vector<Dictionary::Entry> entries_;
  std::optional<std::string> key_;
  bool haveTop_ = false;
  std::string problem_;
  ReadLimits limits_;
  std::uint64_t values_ = 0;
  std::uint64_t expanded_ = 0;
};

// After "<!": a comment or a DOCTYPE (its internal subset skipped whole).
bool Reader::skipSpecial() { return c_.skipCommentOrDocumentType(); }

// The text of a scalar element up to its closing tag, in pieces: the text before each comment
// (even when empty), before each CDATA section (when not empty), each CDATA section, and the
// text before the closing tag (when not empty).
bool Reader::readPieces(std::string_view tag, bool skipSpace) {
  pieces_.clear();
  if (skipSpace) c_.skipSpace();
  for (;;) {
    const char* const start = c_.pos;
    c_.findChar('<');
    if (c_.pos >= c_.end) return false;
    const char* const stop = c_.pos;
    const auto before = static_cast<std::size_t>(stop - start);
    ++c_.pos;
    if (c_.pos >= c_.end) return false;
    if (*c_.pos == '/') {
      ++c_.pos;
      if (c_.left() <= tag.size() || !c_.startsWith(tag)) return false;
      c_.pos += tag.size();
      c_.skipSpace();
      if (c_.pos >= c_.end || *c_.pos != '>') return false;
      ++c_.pos;
      if (before > 0) pieces_.push_back({start, before, false});
      return true;
    }
    if (*c_.pos != '!') return false;
    ++c_.pos;
    if (c_.left() <= 1) return false;
    if (c_.pos[0] == '-' && c_.pos[1] == '-') {
      pieces_.push_back({start, before, false});
      c_.pos += 2;
      c_.findText("-->", false);
      if (!c_.startsWith("-->")) return false;
      c_.pos += 3;
    } else if (c_.pos[0] == '[') {
      ++c_.pos;
      if (c_.left() <= 8 || !c_.startsWith("CDATA[")) return false;
      if (before > 0) pieces_.push_back({start, before, false});
      c_.pos += 6;
      const char* const section = c_.pos;
      c_.findText("]]>", false);
      if (!c_.startsWith("]]>")) return false;
      pieces_.push_back({section, static_cast<std::size_t>(c_.pos - section), true});
      c_.pos += 3;
    } else {
      return false;
    }
  }
}

// The pieces as one text, entities left as they are.
std::string_view Reader::joinedPieces() {
  if (pieces_.size() == 1) return pieces_[0].view();
  joined_.clear();
  for (const Piece& piece : pieces_) joined_.append(piece.view());
  return joined_;
}

bool Reader::readScalar(Kind kind, std::string_view tag, bool empty, Value& value) {
  switch (kind) {
  case Kind::True:
  case Kind::False:
    if (!empty && !readPieces(tag, true)) return false;
    value = Value(kind == Kind::True);
    return true;
  case Kind::Integer:
    if (!empty && !readPieces(tag, true)) return false;
    value = empty || pieces_.empty() ? Value(0) : integerValue(joinedPieces());
    return true;
  case Kind::Real:
    if (!empty && !readPieces(tag, true)) return false;
    value = Value(empty || pieces_.empty() ? 0.0 : realValue(joinedPieces()));
    return true;
  case Kind::Data:
    if (!empty && !readPieces(tag, true)) return false;
    value = empty || pieces_.empty() ? Value(Data()) : Value(base64Value(pieces_[0].view()));
    return true;
  case Kind::Date: {
    if (!empty && !readPieces(tag, true)) return false;
    std::int64_t seconds = 0;
    if (!empty) {
      seconds = -kReferenceDateOffset;
      std::size_t length = 0;
      for (const Piece& piece : pieces_) length += piece.size;
      if (!pieces_.empty() && length >= 11 && length < 32) {
        seconds = dateSeconds(pieces_[0].view());
      }
    }
    value = Value(Date::fromTimeIntervalSinceReferenceDate(static_cast<double>(seconds)));
    return true;
  }
  case Kind::String:
  case Kind::Key: {
    if (empty) {
      value = Value(std::string());
      return true;
    }
    if (!readPieces(tag, false)) return false;
    std::string text;
    if (pieces_.size() == 1 && !pieces_[0].cdata &&
        pieces_[0].view().find('&') == std::string_view::npos) {
      text.assign(pieces_[0].begin, pieces_[0].size);
    } else {
      for (const Piece& piece : pieces_) {
        if (piece.cdata) {
          text.append(piece.view());
        } else if (!appendDecoded(text, piece.view())) {
          return false;
        }
      }
    }
    value = Value(std::move(text));
    return true;
  }
  default:
    return false;
  }
}

// A complete value into the container being read; false for one that has no key in a
// dictionary.
bool Reader::add(Value value) {
  if (!chain_.back().dictionary) {
    if (!count(value, 0, false)) return false;
    items_.push_back(std::move(value));
    return true;
  }
  if (!key_) return false;
  if (!count(value, key_->size(), true)) return false;
  entries_.emplace_back(std::move(*key_), std::move(value));
  key_.reset();
  return true;
}

// Counts one more value against the reader's limits, as the binary reader counts it: its slot,
// its entry and key in a dictionary, and its own bytes (a container's elements count as they
// are added). False, with the problem said, past either limit.
bool Reader::count(const Value& value, std::size_t keyLength, bool inDictionary) {
  std::uint64_t cost = sizeof(Value);
  if (inDictionary) cost += sizeof(Dictionary::Entry) + keyLength;
  if (const std::string* text = value.asString()) cost += text->size();
  if (const Data* data = value.asData()) cost += data->length();
  ++values_;
  expanded_ += cost;
  if (values_ > limits_.maxValues) {
    problem_ = "The property list holds more values than its reader takes.";
    return false;
  }
  if (expanded_ > limits_.maxExpandedBytes) {
    problem_ = "The property list expands past what its reader takes.";
    return false;
  }
  return true;
}

// The container of the frame, its elements taken off the stack. Setting the entries in order
// keeps a repeated key's first place and last value.
Value Reader::close(const XmlFrame& frame) {
  if (frame.dictionary) {
    Dictionary dictionary;
    dictionary.reserve(entries_.size() - frame.start);
    for (auto entry = entries_.begin() + static_cast<std::ptrdiff_t>(frame.start);
         entry != entries_.end(); ++entry) {
      dictionary.set(std::move(entry->first), std::move(entry->second));
    }
    entries_.resize(frame.start);
    return Value(std::move(dictionary));
  }
  const auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.start);
  Array array(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
  items_.erase(first, items_.end());
  return Value(std::move(array));
}

std::optional<Value> Reader::read() {
  bool hasContent = false;
  while (c_.pos < c_.end) {
    c_.skipSpace();
    if (c_.pos >= c_.end) break;
    if (*c_.pos != '<') return fail(kNotAPropertyList);
    ++c_.pos;
    if (c_.pos >= c_.end) return fail(kNotAPropertyList);
    if (*c_.pos == '?') {
      c_.findText("?>", true);
      if (!c_.startsWith("?>")) return fail(kNotAPropertyList);
      c_.pos += 2;
      continue;
    }
    if (*c_.pos == '!') {
      if (!skipSpecial()) return fail(kNotAPropertyList);
      continue;
    }
    detail::XMLCursor::Tag read;
    if (!c_.readTag(read)) return fail(kNotAPropertyList);
    const std::string_view name = read.name;
    const std::string_view tag = read.tag;
    const bool empty = read.empty;

    if (tag == "plist") {
      hasContent = false;
      // Another document after an empty first container ends this one.
      if (path_.empty() && haveTop_) break;
      if (empty) return fail(kNotAPropertyList);
      path_.push_back('p');
      continue;
    }
    if (tag == "/plist") {
      if (!hasContent || path_.empty() || path_.back() != 'p') return fail(kNotAPropertyList);
      path_.pop_back();
      continue;
    }
    hasContent = true;

    if (!tag.empty() && tag[0] == '/') {
      const std::string_view closing = tag.substr(1);
      const char expected = closing == "dict" ? 'd' : closing == "array" ? 'a' : 0;
      if (path_.empty() || !expected || path_.back() != expected) {
        return fail(kNotAPropertyList);
      }
      path_.pop_back();
      key_.reset();
      XmlFrame done = std::move(chain_.back());
      chain_.pop_back();
      Value container = close(done);
      // The document's container closed: the rest is not read.
      if (chain_.empty()) return container;
      if (chain_.back().dictionary) key_ = std::move(done.key);
      if (!add(std::move(container))) return fail(kNotAPropertyList);
      continue;
    }

    const Kind kind = kindOf(tag);
    if (kind == Kind::Unknown) return fail(kNotAPropertyList);
    if (kind == Kind::Dictionary || kind == Kind::Array) {
      const bool dictionary = kind == Kind::Dictionary;
      if (!haveTop_) {
        haveTop_ = true;
        chain_.push_back(XmlFrame{dictionary, 0, {}});
        if (!empty) path_.push_back(dictionary ? 'd' : 'a');
        continue;
      }
      if (chain_.size() >= kMaxNestingDepth) return fail(kTooDeep);
      if (chain_.back().dictionary && !key_) return fail(kNotAPropertyList);
      if (empty) {
        if (!add(dictionary ? Value(Dictionary()) : Value(Array()))) {
          return fail(kNotAPropertyList);
        }
        continue;
      }
      XmlFrame frame{dictionary, dictionary ? entries_.size() : items_.size(), {}};
      if (chain_.back().dictionary) {
        frame.key = std::move(*key_);
        key_.reset();
      }
      chain_.push_back(std::move(frame));
      path_.push_back(dictionary ? 'd' : 'a');
      continue;
    }

    Value value;
    if (!readScalar(kind, name, empty, value)) return fail(kNotAPropertyList);
    if (!haveTop_) return value;  // a scalar document ends with its value
    if (kind == Kind::Key && !empty && !key_ && chain_.back().dictionary) {
      key_ = std::move(*value.asString());
      continue;
    }
    if (!add(std::move(value))) return fail(kNotAPropertyList);
  }
  if (!path_.empty() || chain_.empty()) return fail(kNotAPropertyList);
  return close(chain_.front());
}

}  // namespace

std::optional<Value> readXMLPropertyList(const char* text, std::size_t size, std::string* problem,
                                         const ReadLimits& limits) {
  Reader reader(text, text + size, limits);
  auto value = reader.read();
  if (!value && problem) *problem = reader.problem();
  return value;
}

}  // namespace platform::plist
