#include "platform/plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/binary_plist.h"
#include "platform/c_locale.h"
#include "platform/files.h"
#include "platform/plist_internal.h"
#include "platform/text.h"
#include "platform/xml_plist.h"

namespace platform::plist {

namespace {

struct NodeDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

ErrorPtr makeCocoaError(std::int64_t code, const std::string& description, Dictionary extra = {},
                        ErrorPtr underlying = nullptr) {
  Dictionary userInfo{{kLocalizedDescriptionKey, description}};
  for (auto& [key, value] : extra) userInfo.set(key, std::move(value));
  return makeError(kCocoaErrorDomain, code, std::move(userInfo), std::move(underlying));
}

// --- Reading ------------------------------------------------------------------

// The library keeps one integer kind for both signednesses and remembers, per node,
// whether a value with the top bit set was written unsigned. Its comparison takes that
// mark into account, so comparing with a fresh (signed) node of the same bits tells.
bool isNegativeInteger(plist_t node, std::uint64_t bits) {
  if (bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  const Node reference(plist_new_uint(bits));
  return plist_compare_node_value(reference.get(), node) != 0;
}

Value integerValue(std::uint64_t bits, bool negative) {
  if (negative) return Value(static_cast<std::int64_t>(bits));
  if (bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Value(static_cast<std::int64_t>(bits));
  }
  return Value(bits);
}

// Converts the library's tree, which scanXMLNesting has bounded to kMaxNestingDepth + 2
// levels (an empty innermost container is never open, nor an empty top one); containers
// past kMaxNestingDepth are refused here, so the recursion stays bounded as well.
std::optional<Value> toValue(plist_t node, std::size_t depth, std::string& problem) {
  switch (plist_get_node_type(node)) {
  case PLIST_BOOLEAN: {
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return Value(value != 0);
  }
  case PLIST_UINT: {
    std::uint64_t bits = 0;
    plist_get_uint_val(node, &bits);
    return integerValue(bits, isNegativeInteger(node, bits));
  }
  case PLIST_REAL: {
    double value = 0;
    plist_get_real_val(node, &value);
    return Value(value);
  }
  case PLIST_STRING: {
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) return Value(std::string());
    // The XML is checked for NUL bytes and the library refuses "&#0;"; this is the last word.
    if (std::memchr(text, 0, length)) {
      problem = "A string holds NUL.";
      return std::nullopt;
    }
    return Value(std::string(text, length));
  }
  case PLIST_DATA: {
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    return Value(bytes ? Data(bytes, length) : Data());
  }
  case PLIST_DATE: {
    // Whole seconds carry the sign; the microseconds are a magnitude.
    std::int32_t seconds = 0, microseconds = 0;
    plist_get_date_val(node, &seconds, &microseconds);
    const double fraction = std::abs(static_cast<std::int64_t>(microseconds)) / 1e6;
    const double interval = seconds < 0 ? seconds - fraction : seconds + fraction;
    return Value(Date::fromTimeIntervalSinceReferenceDate(interval));
  }
  case PLIST_UID: {
    std::uint64_t value = 0;
    plist_get_uid_val(node, &value);
    return Value(Dictionary{{kUIDKey, integerValue(value, false)}});
  }
  case PLIST_ARRAY: {
    if (depth >= kMaxNestingDepth) {
      problem = "Arrays and dictionaries nest too deeply.";
      return std::nullopt;
    }
    Array array;
    array.reserve(plist_array_get_size(node));
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(node, &iterator);
    std::unique_ptr<void, FreeDeleter> iteratorOwner(iterator);
    for (;;) {
      plist_t item = nullptr;
      plist_array_next_item(node, iterator, &item);
      if (!item) break;
      auto value = toValue(item, depth + 1, problem);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
    }
    return Value(std::move(array));
  }
  case PLIST_DICT: {
    if (depth >= kMaxNestingDepth) {
      problem = "Arrays and dictionaries nest too deeply.";
      return std::nullopt;
    }
    Dictionary dictionary;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    std::unique_ptr<void, FreeDeleter> iteratorOwner(iterator);
    for (;;) {
      // The XML reader makes every key from a C string, so the library's key accessor (which
      // asserts that the length is the C string's) holds.
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, iterator, &key, &item);
      std::unique_ptr<char, FreeDeleter> keyOwner(key);
      if (!item) break;
      auto value = toValue(item, depth + 1, problem);
      if (!value) return std::nullopt;
      dictionary.set(key ? key : "", std::move(*value));
    }
    return Value(std::move(dictionary));
  }
  default:
    problem = "Unknown kind of property list object.";
    return std::nullopt;
  }
}

// --- Bounding the XML reader -------------------------------------------------------

// The library's XML reader (libplist 2.2, xplist.c) builds its tree without recursing, but
// freeing the tree recurses once per level. So before it runs, scanXMLNesting walks the
// document the way that reader tokenizes it (XMLCursor, shared with our own XML reader, and
// the loop below, its node_from_xml) and counts the arrays and dictionaries it
// would hold open. The walk may stop early only where the reader stops too: the top object
// done, or a document the reader refuses (that one is refused here as well).
enum class XMLScan { Fits, TooDeep, Refused };

using detail::XMLCursor;

// The reader's get_text_parts: the text of a scalar element up to its closing tag, through
// comments and CDATA sections.
bool skipElementText(XMLCursor& c, std::string_view tag) {
  for (;;) {
    c.findChar('<');
    if (c.pos >= c.end) return false;
    ++c.pos;
    if (c.pos >= c.end) return false;
    if (*c.pos == '/') break;
    if (*c.pos != '!') return false;
    ++c.pos;
    if (c.left() <= 1) return false;
    if (c.pos[0] == '-' && c.pos[1] == '-') {
      c.pos += 2;
      c.findText("-->", false);
      if (!c.startsWith("-->")) return false;
      c.pos += 3;
    } else if (c.pos[0] == '[') {
      ++c.pos;
      if (c.left() <= 8 || !c.startsWith("CDATA[")) return false;
      c.pos += 6;
      c.findText("]]>", false);
      if (!c.startsWith("]]>")) return false;
      c.pos += 3;
    } else {
      return false;
    }
  }
  ++c.pos;
  if (c.left() <= tag.size() || !c.startsWith(tag)) return false;
  c.pos += tag.size();
  c.skipSpace();
  if (c.pos >= c.end || *c.pos != '>') return false;
  ++c.pos;
  return true;
}

XMLScan scanXMLNesting(const char* begin, const char* end, std::size_t limit) {
  static constexpr std::string_view kScalarTags[] = {"integer", "real", "true", "false",
                                                     "string",  "key",  "data", "date"};
  XMLCursor c{begin, end};
  std::vector<char> path;  // open elements: 'p' plist, 'd' dict, 'a' array
  std::size_t open = 0;    // arrays and dictionaries among them
  bool haveTop = false;    // the reader has its top object
  bool topOnPath = false;  // and it is an open container (an empty one is not)
  bool hasContent = false;
  while (c.pos < c.end) {
    c.skipSpace();
    if (c.pos >= c.end) break;
    if (*c.pos != '<') return XMLScan::Refused;
    ++c.pos;
    if (c.pos >= c.end) return XMLScan::Refused;
    if (*c.pos == '?') {
      c.findText("?>", true);
      if (!c.startsWith("?>")) return XMLScan::Refused;
      c.pos += 2;
      continue;
    }
    if (*c.pos == '!') {
      if (!c.skipCommentOrDocumentType()) return XMLScan::Refused;
      continue;
    }
    XMLCursor::Tag read;
    if (!c.readTag(read)) return XMLScan::Refused;
    const std::string_view tag = read.tag;
    const bool empty = read.empty;

    if (tag == "plist") {
      hasContent = false;
      if (path.empty() && haveTop) return XMLScan::Fits;  // a second document: ignored
      if (empty) return XMLScan::Refused;
      path.push_back('p');
      continue;
    }
    if (tag == "/plist") {
      if (!hasContent || path.empty() || path.back() != 'p') return XMLScan::Refused;
      path.pop_back();
      continue;
    }
    hasContent = true;
    const bool container = tag == "dict" || tag == "array";
    bool scalar = false;
    for (std::string_view name : kScalarTags) scalar = scalar || tag == name;
    if (scalar && !empty && !skipElementText(c, read.name)) {
      return XMLScan::Refused;
    }
    if (container || scalar) {
      if (!haveTop) {
        haveTop = true;
        if (!container) return XMLScan::Fits;  // a scalar document ends with its value
        topOnPath = !empty;
      }
      if (container && !empty) {
        path.push_back(tag == "dict" ? 'd' : 'a');
        if (++open > limit) return XMLScan::TooDeep;
      }
      continue;
    }
    if (tag.empty() || tag[0] != '/' || path.empty()) return XMLScan::Refused;
    const std::string_view closing = tag.substr(1);
    const char expected = closing == "dict" ? 'd' : closing == "array" ? 'a' : 0;
    if (!expected || path.back() != expected) return XMLScan::Refused;
    path.pop_back();
    --open;
    // The top container closed: the reader is done.
    if (open == 0 && topOnPath) return XMLScan::Fits;
  }
  return XMLScan::Fits;
}

// --- Writing ------------------------------------------------------------------

// The library's only way to mark a new integer node as unsigned is its own parser.
plist_t newUnsignedNode(std::uint64_t value) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">"
                          "<integer>" +
                          std::to_string(value) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  return node;
}

std::optional<std::uint64_t> uidReference(const Dictionary& dictionary) {
  if (dictionary.size() != 1) return std::nullopt;
  const Value* value = dictionary.find(kUIDKey);
  if (!value || (value->type() != Value::Type::Int && value->type() != Value::Type::UInt)) {
    return std::nullopt;
  }
  return value->asUInt();
}

// Both formats carry text as Unicode: bytes that are not UTF-8 would be read back as other
// text, and a NUL would end it early.
const char* unwritableTextProblem(const std::string& text) {
  if (text.find('\0') != std::string::npos) return "cannot contain NUL";
  if (!text::isValidUTF8(text)) return "must be valid UTF-8";
  return nullptr;
}

// A date as the formats keep it: whole seconds since 2001 that fit 32 bits, and microseconds.
bool wholeSeconds(const Date& date, std::int32_t& seconds, std::string& problem,
                  std::int32_t* microsecondsOut = nullptr) {
  const double interval = date.timeIntervalSinceReferenceDate();
  double whole = std::trunc(interval);
  long long microseconds = std::llround((interval - whole) * 1e6);
  if (microseconds >= 1000000 || microseconds <= -1000000) {
    whole += microseconds > 0 ? 1 : -1;
    microseconds = 0;
  }
  if (!(whole >= std::numeric_limits<std::int32_t>::min() &&
        whole <= std::numeric_limits<std::int32_t>::max())) {
    problem = "Date out of the range a property list can hold.";
    return false;
  }
  seconds = static_cast<std::int32_t>(whole);
  if (microsecondsOut) *microsecondsOut = static_cast<std::int32_t>(microseconds);
  return true;
}

// Containers nest at most as deep as a reader accepts, which also bounds the library's
// recursive writer.
Node toNode(const Value& value, std::string& problem, std::size_t depth = 0) {
  constexpr const char* kTooDeep = "Arrays and dictionaries nest too deeply for a property list.";
  switch (value.type()) {
  case Value::Type::Null:
    problem = "Property lists cannot hold null.";
    return nullptr;
  case Value::Type::Object:
    problem = std::string("Property lists cannot hold objects of class ") +
              value.asObject()->className() + ".";
    return nullptr;
  case Value::Type::Bool:
    return Node(plist_new_bool(*value.asBool() ? 1 : 0));
  case Value::Type::Int:
    // Stored as the same 64 bits; the library writes them back signed.
    return Node(plist_new_uint(static_cast<std::uint64_t>(*value.asInt())));
  case Value::Type::UInt: {
    const std::uint64_t u = *value.asUInt();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Node(plist_new_uint(u));
    }
    Node node(newUnsignedNode(u));
    if (!node) problem = "Could not store an unsigned integer.";
    return node;
  }
  case Value::Type::Double:
    return Node(plist_new_real(*value.asDouble()));
  case Value::Type::String: {
    const std::string& text = *value.asString();
    if (const char* why = unwritableTextProblem(text)) {
      problem = std::string("Property list strings ") + why + ".";
      return nullptr;
    }
    return Node(plist_new_string(text.c_str()));
  }
  case Value::Type::Data: {
    const Data& data = *value.asData();
    return Node(plist_new_data(reinterpret_cast<const char*>(data.bytes()), data.size()));
  }
  case Value::Type::Date: {
    std::int32_t seconds = 0, microseconds = 0;
    if (!wholeSeconds(*value.asDate(), seconds, problem, &microseconds)) return nullptr;
    return Node(plist_new_date(seconds, microseconds));
  }
  case Value::Type::Array: {
    if (depth >= kMaxNestingDepth) {
      problem = kTooDeep;
      return nullptr;
    }
    Node array(plist_new_array());
    for (const Value& item : *value.asArray()) {
      Node child = toNode(item, problem, depth + 1);
      if (!child) return nullptr;
      plist_array_append_item(array.get(), child.release());
    }
    return array;
  }
  case Value::Type::Dictionary: {
    const Dictionary& dictionary = *value.asDictionary();
    if (auto uid = uidReference(dictionary)) return Node(plist_new_uid(*uid));
    if (depth >= kMaxNestingDepth) {
      problem = kTooDeep;
      return nullptr;
    }
    Node node(plist_new_dict());
    for (const auto& [key, item] : dictionary) {
      if (const char* why = unwritableTextProblem(key)) {
        problem = std::string("Property list keys ") + why + ".";
        return nullptr;
      }
      Node child = toNode(item, problem, depth + 1);
      if (!child) return nullptr;
      plist_dict_set_item(node.get(), key.c_str(), child.release());
    }
    return node;
  }
  }
  return nullptr;
}

// --- Writing XML ----------------------------------------------------------------

// Writes the XML form directly from the values, byte for byte as the library lays it out
// (tabs per level, base64 lines whose width shrinks with the level, reals as "%.17g" with its
// own spellings of zero, NaN and infinities, dates in whole seconds), and refuses what toNode
// refuses with the same words. Building the library's tree for a megabyte of values costs
// several times what writing it does.
class XMLWriter {
 public:
  explicit XMLWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  bool document(const Value& value, std::string& problem) {
    text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
         "PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist "
         "version=\"1.0\">\n");
    if (!element(value, 0, problem)) return false;
    text("</plist>\n");
    return true;
  }

 private:
  void text(std::string_view piece) { out_.insert(out_.end(), piece.begin(), piece.end()); }
  void tabs(std::size_t count) { out_.insert(out_.end(), count, '\t'); }

  void escaped(std::string_view piece) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      if (c != '&' && c != '<' && c != '>') continue;
      text(piece.substr(start, i - start));
      text(c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;");
      start = i + 1;
    }
    text(piece.substr(start));
  }

  // One line: the tabs of the level, the opening tag, the text and the closing tag.
  void line(std::size_t depth, std::string_view tag, std::string_view body, bool escape) {
    tabs(depth);
    text("<");
    text(tag);
    text(">");
    if (escape) {
      escaped(body);
    } else {
      text(body);
    }
    text("</");
    text(tag);
    text(">\n");
  }

  void integer(std::size_t depth, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line(depth, "integer", std::string_view(digits, static_cast<std::size_t>(end - digits)), false);
  }

  void unsignedInteger(std::size_t depth, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line(depth, "integer", std::string_view(digits, static_cast<std::size_t>(end - digits)), false);
  }

  void real(std::size_t depth, double value) {
    if (std::isnan(value)) return line(depth, "real", "nan", false);
    if (std::isinf(value)) return line(depth, "real", value > 0 ? "+infinity" : "-infinity", false);
    if (value == 0) return line(depth, "real", "0.0", false);
    char digits[40];
    const auto end =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 17).ptr;
    line(depth, "real", std::string_view(digits, static_cast<std::size_t>(end - digits)), false);
  }

  void data(std::size_t depth, const Data& data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t lineTabs = std::min<std::size_t>(depth, 8);
    const std::size_t width = 76 - 8 * lineTabs;
    tabs(depth);
    text("<data>\n");
    const std::uint8_t* bytes = data.bytes();
    const std::size_t size = data.size();
    std::size_t column = 0;
    auto put = [&](char c) {
      if (column == 0) tabs(lineTabs);
      out_.push_back(static_cast<std::uint8_t>(c));
      if (++column == width) {
        out_.push_back('\n');
        column = 0;
      }
    };
    for (std::size_t i = 0; i < size; i += 3) {
      const std::size_t left = size - i;
      const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                  (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                  (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
      put(kAlphabet[(group >> 18) & 63]);
      put(kAlphabet[(group >> 12) & 63]);
      put(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
      put(left > 2 ? kAlphabet[group & 63] : '=');
    }
    if (column != 0) out_.push_back('\n');
    tabs(depth);
    text("</data>\n");
  }

  bool element(const Value& value, std::size_t depth, std::string& problem) {
    constexpr const char* kTooDeep = "Arrays and dictionaries nest too deeply for a property list.";
    switch (value.type()) {
    case Value::Type::Null:
      problem = "Property lists cannot hold null.";
      return false;
    case Value::Type::Object:
      problem = std::string("Property lists cannot hold objects of class ") +
                value.asObject()->className() + ".";
      return false;
    case Value::Type::Bool:
      tabs(depth);
      text(*value.asBool() ? "<true/>\n" : "<false/>\n");
      return true;
    case Value::Type::Int:
      integer(depth, *value.asInt());
      return true;
    case Value::Type::UInt:
      unsignedInteger(depth, *value.asUInt());
      return true;
    case Value::Type::Double:
      real(depth, *value.asDouble());
      return true;
    case Value::Type::String: {
      const std::string& string = *value.asString();
      if (const char* why = unwritableTextProblem(string)) {
        problem = std::string("Property list strings ") + why + ".";
        return false;
      }
      line(depth, "string", string, true);
      return true;
    }
    case Value::Type::Data:
      data(depth, *value.asData());
      return true;
    case Value::Type::Date: {
      std::int32_t seconds = 0;
      if (!wholeSeconds(*value.asDate(), seconds, problem)) return false;
      const std::time_t time = static_cast<std::time_t>(seconds) + 978307200;
      std::tm parts{};
      char stamp[32];
      const std::size_t length =
          ::gmtime_r(&time, &parts)
              ? std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts)
              : 0;
      line(depth, "date", std::string_view(stamp, length), false);
      return true;
    }
    case Value::Type::Array: {
      if (depth >= kMaxNestingDepth) {
        problem = kTooDeep;
        return false;
      }
      const Array& array = *value.asArray();
      tabs(depth);
      if (array.empty()) {
        text("<array/>\n");
        return true;
      }
      text("<array>\n");
      for (const Value& item : array) {
        if (!element(item, depth + 1, problem)) return false;
      }
      tabs(depth);
      text("</array>\n");
      return true;
    }
    case Value::Type::Dictionary: {
      const Dictionary& dictionary = *value.asDictionary();
      if (auto uid = uidReference(dictionary)) {
        // The library writes a reference as this dictionary, its number read as signed.
        tabs(depth);
        text("<dict>\n");
        line(depth + 1, "key", kUIDKey, false);
        integer(depth + 1, static_cast<std::int64_t>(*uid));
        tabs(depth);
        text("</dict>\n");
        return true;
      }
      if (depth >= kMaxNestingDepth) {
        problem = kTooDeep;
        return false;
      }
      tabs(depth);
      if (dictionary.empty()) {
        text("<dict/>\n");
        return true;
      }
      text("<dict>\n");
      for (const auto& [key, item] : dictionary) {
        if (const char* why = unwritableTextProblem(key)) {
          problem = std::string("Property list keys ") + why + ".";
          return false;
        }
        line(depth + 1, "key", key, true);
        if (!element(item, depth + 1, problem)) return false;
      }
      tabs(depth);
      text("</dict>\n");
      return true;
    }
    }
    return false;
  }

  std::vector<std::uint8_t>& out_;
};

// --- Writing binary ---------------------------------------------------------------

// Writes "bplist00" directly from the values into one buffer of the exact size, and refuses
// what toNode refuses with the same words. Going through the library's tree copies every
// data blob into a node, then again into the library's growing output, then into the Data
// returned: for an archive holding a report that is most of the cost of storing it.
//
// The first walk numbers the objects (a container before what it holds, equal texts and
// scalars once) and sums their sizes; then the sizes of a reference and of an offset are
// known, and the second pass lays the objects, the offset table and the trailer out in order.
// What the library would store is stored: integers in the fewest of 1, 2, 4 or 8 bytes of their
// 64 bits (a negative number in 8), an unsigned one above INT64_MAX as the 16-byte form, reals
// as doubles, text as ASCII or else big-endian UTF-16, dates as the seconds since 2001 and the
// microseconds wholeSeconds gives, {"CF$UID": n} as a UID (up to 2^32-1, as far as readers go).
class BinaryWriter {
 public:
  bool document(const Value& value, std::vector<std::uint8_t>& out, std::string& problem) {
    if (!collect(value, 0, problem)) return false;
    layOut(out);
    return true;
  }

 private:
  enum class Kind : std::uint8_t {
    False,
    True,
    Integer,   // `bits`, written in 1, 2, 4 or 8 bytes
    Unsigned,  // `bits` above INT64_MAX, written in 16
    Real,      // `bits` of a double
    Date,      // `bits` of a double
    Data,
    ASCII,
    UTF16,  // `count` UTF-16 units
    UID,
    Array,
    Dictionary,
  };

  struct Object {
    Kind kind = Kind::False;
    std::uint64_t count = 0;       // bytes, units, elements or entries
    std::uint64_t bits = 0;        // a scalar's bits, or a container's first reference in refs_
    const void* source = nullptr;  // the bytes of data, the std::string of text
    std::size_t hash = 0;          // of a shared text or scalar
  };

  static std::size_t widthOf(std::uint64_t value) {
    return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
  }
  static std::uint8_t log2Width(std::size_t width) {
    return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
  }
  // The marker and, from 15 on, the count as an integer object after a 0xF.
  static std::size_t headerSize(std::uint64_t count) { return count < 15 ? 1 : 2 + widthOf(count); }

  // The bytes of an object other than its references.
  static std::uint64_t bodySize(const Object& object) {
    switch (object.kind) {
    case Kind::False:
    case Kind::True:
      return 1;
    case Kind::Integer:
    case Kind::UID:
      return 1 + widthOf(object.bits);
    case Kind::Unsigned:
      return 17;
    case Kind::Real:
    case Kind::Date:
      return 9;
    case Kind::Data:
    case Kind::ASCII:
      return headerSize(object.count) + object.count;
    case Kind::UTF16:
      return headerSize(object.count) + 2 * object.count;
    case Kind::Array:
    case Kind::Dictionary:
      return headerSize(object.count);
    }
    return 0;
  }

  std::uint64_t add(const Object& object) {
    objects_.push_back(object);
    bodyBytes_ += bodySize(object);
    return objects_.size() - 1;
  }

  static bool isText(Kind kind) { return kind == Kind::ASCII || kind == Kind::UTF16; }

  // Equal texts are one object, and so are equal scalars: an archive repeats its keys and refers
  // to its class records from every object. They are found through an open-addressed table of
  // object numbers, which takes one allocation where a map would take one a node.
  template <typename Make> std::uint64_t shared(std::size_t hash, const Object& probe, Make make) {
    if (2 * (sharedCount_ + 1) > slots_.size()) growSlots();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t number = slots_[i];
      if (number == kNoObject) {
        slots_[i] = objects_.size();
        ++sharedCount_;
        Object object = make();
        object.hash = hash;
        return add(object);
      }
      const Object& known = objects_[number];
      if (known.hash == hash && sameShared(known, probe)) return number;
    }
  }

  static bool sameShared(const Object& known, const Object& probe) {
    if (!isText(probe.kind)) return known.kind == probe.kind && known.bits == probe.bits;
    return isText(known.kind) && *static_cast<const std::string*>(known.source) ==
                                     *static_cast<const std::string*>(probe.source);
  }

  void growSlots() {
    std::vector<std::uint64_t> slots(std::max<std::size_t>(64, 2 * slots_.size()), kNoObject);
    const std::size_t mask = slots.size() - 1;
    for (const std::uint64_t number : slots_) {
      if (number == kNoObject) continue;
      std::size_t i = objects_[number].hash & mask;
      while (slots[i] != kNoObject) i = (i + 1) & mask;
      slots[i] = number;
    }
    slots_.swap(slots);
  }

  std::uint64_t addScalar(Kind kind, std::uint64_t bits) {
    Object object;
    object.kind = kind;
    object.bits = bits;
    // Spread the bits (reals and dates often end in zeros) before the table takes the low ones.
    std::uint64_t hash = bits ^ (static_cast<std::uint64_t>(kind) << 59);
    hash = (hash ^ (hash >> 33)) * 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 33;
    return shared(static_cast<std::size_t>(hash), object, [&] { return object; });
  }

  // Text checked as toNode checks it.
  std::uint64_t addText(const std::string& text) {
    Object probe;
    probe.kind = Kind::ASCII;
    probe.source = &text;
    return shared(std::hash<std::string_view>()(text), probe, [&] {
      Object object = probe;
      const bool ascii = std::all_of(text.begin(), text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      object.kind = ascii ? Kind::ASCII : Kind::UTF16;
      object.count = ascii ? text.size() : text::utf16Length(text);
      return object;
    });
  }

  // The object number of the value, or none with the problem. Containers nest at most
  // kMaxNestingDepth deep, which bounds the recursion.
  std::optional<std::uint64_t> collect(const Value& value, std::size_t depth,
                                       std::string& problem) {
    constexpr const char* kTooDeep = "Arrays and dictionaries nest too deeply for a property list.";
    switch (value.type()) {
    case Value::Type::Null:
      problem = "Property lists cannot hold null.";
      return std::nullopt;
    case Value::Type::Object:
      problem = std::string("Property lists cannot hold objects of class ") +
                value.asObject()->className() + ".";
      return std::nullopt;
    case Value::Type::Bool:
      return addScalar(*value.asBool() ? Kind::True : Kind::False, 0);
    case Value::Type::Int:
      return addScalar(Kind::Integer, static_cast<std::uint64_t>(*value.asInt()));
    case Value::Type::UInt: {
      const std::uint64_t u = *value.asUInt();
      const bool above = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return addScalar(above ? Kind::Unsigned : Kind::Integer, u);
    }
    case Value::Type::Double:
      return addScalar(Kind::Real, std::bit_cast<std::uint64_t>(*value.asDouble()));
    case Value::Type::String: {
      const std::string& text = *value.asString();
      if (const char* why = unwritableTextProblem(text)) {
        problem = std::string("Property list strings ") + why + ".";
        return std::nullopt;
      }
      return addText(text);
    }
    case Value::Type::Data: {
      const Data& data = *value.asData();
      Object object;
      object.kind = Kind::Data;
      object.count = data.size();
      object.source = data.bytes();
      return add(object);
    }
    case Value::Type::Date: {
      std::int32_t seconds = 0, microseconds = 0;
      if (!wholeSeconds(*value.asDate(), seconds, problem, &microseconds)) return std::nullopt;
      const double interval = static_cast<double>(seconds) + microseconds / 1e6;
      return addScalar(Kind::Date, std::bit_cast<std::uint64_t>(interval));
    }
    case Value::Type::Array: {
      if (depth >= kMaxNestingDepth) {
        problem = kTooDeep;
        return std::nullopt;
      }
      const Array& array = *value.asArray();
      const std::size_t first = refs_.size();
      Object object;
      object.kind = Kind::Array;
      object.count = array.size();
      object.bits = first;
      const std::uint64_t number = add(object);
      refs_.resize(first + array.size());
      for (std::size_t i = 0; i < array.size(); ++i) {
        const auto child = collect(array[i], depth + 1, problem);
        if (!child) return std::nullopt;
        refs_[first + i] = *child;
      }
      return number;
    }
    case Value::Type::Dictionary: {
      const Dictionary& dictionary = *value.asDictionary();
      // A number past what a reader takes as a reference stays the dictionary it is (the
      // library's writer stores it as a reference to object 0).
      if (auto uid = uidReference(dictionary); uid && *uid <= 0xFFFFFFFF) {
        return addScalar(Kind::UID, *uid);
      }
      if (depth >= kMaxNestingDepth) {
        problem = kTooDeep;
        return std::nullopt;
      }
      const std::size_t count = dictionary.size();
      const std::size_t first = refs_.size();
      Object object;
      object.kind = Kind::Dictionary;
      object.count = count;
      object.bits = first;
      const std::uint64_t number = add(object);
      refs_.resize(first + 2 * count);
      std::size_t i = 0;
      for (const auto& [key, item] : dictionary) {
        if (const char* why = unwritableTextProblem(key)) {
          problem = std::string("Property list keys ") + why + ".";
          return std::nullopt;
        }
        refs_[first + i] = addText(key);
        const auto child = collect(item, depth + 1, problem);
        if (!child) return std::nullopt;
        refs_[first + count + i] = *child;
        ++i;
      }
      return number;
    }
    }
    return std::nullopt;
  }

  static std::uint8_t* putBigEndian(std::uint8_t* at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) {
      at[i - 1] = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
    return at + width;
  }

  static std::uint8_t* putHeader(std::uint8_t* at, std::uint8_t kind, std::uint64_t count) {
    if (count < 15) {
      *at++ = static_cast<std::uint8_t>(kind << 4 | count);
      return at;
    }
    *at++ = static_cast<std::uint8_t>(kind << 4 | 0x0F);
    const std::size_t width = widthOf(count);
    *at++ = static_cast<std::uint8_t>(0x10 | log2Width(width));
    return putBigEndian(at, count, width);
  }

  // Valid UTF-8 (checked when collected) as big-endian UTF-16.
  static std::uint8_t* putUTF16(std::uint8_t* at, const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
      const std::size_t length = text::utf8SequenceLength(bytes + i, size - i);
      char32_t code = length == 1 ? bytes[i] : bytes[i] & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (bytes[i + k] & 0x3F);
      i += length;
      if (code >= 0x10000) {
        code -= 0x10000;
        at = putBigEndian(at, 0xD800 + (code >> 10), 2);
        code = 0xDC00 + (code & 0x3FF);
      }
      at = putBigEndian(at, code, 2);
    }
    return at;
  }

  std::uint8_t* putObject(std::uint8_t* at, const Object& object) const {
    switch (object.kind) {
    case Kind::False:
      *at++ = 0x08;
      return at;
    case Kind::True:
      *at++ = 0x09;
      return at;
    case Kind::Integer: {
      const std::size_t width = widthOf(object.bits);
      *at++ = static_cast<std::uint8_t>(0x10 | log2Width(width));
      return putBigEndian(at, object.bits, width);
    }
    case Kind::Unsigned:
      *at++ = 0x14;
      return putBigEndian(putBigEndian(at, 0, 8), object.bits, 8);
    case Kind::Real:
    case Kind::Date:
      *at++ = object.kind == Kind::Real ? 0x23 : 0x33;
      return putBigEndian(at, object.bits, 8);
    case Kind::Data:
      at = putHeader(at, 0x4, object.count);
      if (object.count) std::memcpy(at, object.source, object.count);
      return at + object.count;
    case Kind::ASCII:
      at = putHeader(at, 0x5, object.count);
      if (object.count) {
        std::memcpy(at, static_cast<const std::string*>(object.source)->data(), object.count);
      }
      return at + object.count;
    case Kind::UTF16:
      return putUTF16(putHeader(at, 0x6, object.count),
                      *static_cast<const std::string*>(object.source));
    case Kind::UID: {
      const std::size_t width = widthOf(object.bits);
      *at++ = static_cast<std::uint8_t>(0x80 | (width - 1));
      return putBigEndian(at, object.bits, width);
    }
    case Kind::Array:
    case Kind::Dictionary: {
      const bool dictionary = object.kind == Kind::Dictionary;
      at = putHeader(at, dictionary ? 0xD : 0xA, object.count);
      const std::size_t refs = dictionary ? 2 * object.count : object.count;
      for (std::size_t i = 0; i < refs; ++i) {
        at = putBigEndian(at, refs_[object.bits + i], refSize_);
      }
      return at;
    }
    }
    return at;
  }

  std::uint64_t referencesOf(const Object& object) const {
    if (object.kind == Kind::Array) return object.count;
    return object.kind == Kind::Dictionary ? 2 * object.count : 0;
  }

  void layOut(std::vector<std::uint8_t>& out) {
    static constexpr std::uint8_t kHeader[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    const std::uint64_t objectCount = objects_.size();
    refSize_ = widthOf(objectCount - 1);
    const std::uint64_t tableOffset = sizeof kHeader + bodyBytes_ + refs_.size() * refSize_;
    // Objects lie in order, so the last one's offset is the largest.
    const Object& last = objects_.back();
    const std::uint64_t lastOffset = tableOffset - bodySize(last) - referencesOf(last) * refSize_;
    const std::size_t offsetSize = widthOf(lastOffset);
    out.resize(tableOffset + objectCount * offsetSize + 32);
    std::uint8_t* const begin = out.data();
    std::memcpy(begin, kHeader, sizeof kHeader);
    std::uint8_t* at = begin + sizeof kHeader;
    std::uint8_t* offsets = begin + tableOffset;
    for (const Object& object : objects_) {
      offsets = putBigEndian(offsets, static_cast<std::uint64_t>(at - begin), offsetSize);
      at = putObject(at, object);
    }
    // The trailer: six unused bytes, the two sizes, the object count, the top object (the
    // first) and where the offset table starts.
    std::uint8_t* trailer = offsets;
    std::memset(trailer, 0, 6);
    trailer[6] = static_cast<std::uint8_t>(offsetSize);
    trailer[7] = static_cast<std::uint8_t>(refSize_);
    putBigEndian(putBigEndian(putBigEndian(trailer + 8, objectCount, 8), 0, 8), tableOffset, 8);
  }

  std::vector<Object> objects_;
  std::vector<std::uint64_t> refs_;
  static constexpr std::uint64_t kNoObject = std::numeric_limits<std::uint64_t>::max();

  std::vector<std::uint64_t> slots_;  // the shared objects' numbers, by hash
  std::size_t sharedCount_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::size_t refSize_ = 1;
};

void reportCorrupt(ErrorPtr* error, const std::string& detail) {
  if (error) {
    *error = makeCocoaError(kReadCorruptError,
                            "The data couldn\u2019t be read because it isn\u2019t in the correct "
                            "format.",
                            Dictionary{{kDebugDescriptionErrorKey, detail}});
  }
}

ErrorPtr fileError(std::int64_t code, const std::string& path, ErrorPtr underlying) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const std::string reason = code == kFileReadNoSuchFileError
                                 ? "there is no such file."
                                 : "it isn\u2019t in the correct format.";
  const std::string description =
      "The file \u201c" + name + "\u201d couldn\u2019t be opened because " + reason;
  return makeCocoaError(code, description, Dictionary{{kFilePathErrorKey, path}},
                        std::move(underlying));
}

// What parse and parseXMLThroughLibrary check before either reader sees the XML.
bool acceptableXML(const Data& data, ErrorPtr* error) {
  // As the library's own format detection: fewer than 8 bytes are no property list.
  if (data.size() < 8) {
    reportCorrupt(error, "Not an XML or binary property list.");
    return false;
  }
  // XML has no NUL character; the library would cut text short at one.
  if (std::memchr(data.bytes(), 0, data.size())) {
    reportCorrupt(error, "The XML holds a NUL character.");
    return false;
  }
  return true;
}

}  // namespace

std::optional<Value> parse(const Data& data, ErrorPtr* error) {
  return parse(data, ReadLimits{}, error);
}

std::optional<Value> parse(const Data& data, const ReadLimits& limits, ErrorPtr* error) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    reportCorrupt(error, "Too large for a property list.");
    return std::nullopt;
  }
  // Both formats are read by bounded readers of our own, never by the library's.
  if (isBinaryPropertyList(data.bytes(), data.size())) {
    std::string problem;
    auto value = readBinaryPropertyList(data.bytes(), data.size(), &problem, limits);
    if (!value) reportCorrupt(error, problem);
    return value;
  }
  if (!acceptableXML(data, error)) return std::nullopt;
  std::string problem;
  auto value = readXMLPropertyList(reinterpret_cast<const char*>(data.bytes()), data.size(),
                                   &problem, limits);
  if (!value) reportCorrupt(error, problem);
  return value;
}

namespace detail {

namespace {

// The values of the library's tree, which it owns from here; `unread` when there is none.
std::optional<Value> valueOfLibraryTree(plist_t root, const char* unread, ErrorPtr* error) {
  const Node owner(root);
  if (!root) {
    reportCorrupt(error, unread);
    return std::nullopt;
  }
  std::string problem;
  auto value = toValue(root, 0, problem);
  if (!value) reportCorrupt(error, problem);
  return value;
}

}  // namespace

std::optional<Value> parseXMLThroughLibrary(const Data& data, ErrorPtr* error) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    reportCorrupt(error, "Too large for a property list.");
    return std::nullopt;
  }
  if (!acceptableXML(data, error)) return std::nullopt;
  const char* const text = reinterpret_cast<const char*>(data.bytes());
  switch (scanXMLNesting(text, text + data.size(), kMaxNestingDepth)) {
  case XMLScan::Fits:
    break;
  case XMLScan::TooDeep:
    reportCorrupt(error, "Arrays and dictionaries nest too deeply.");
    return std::nullopt;
  case XMLScan::Refused:
    reportCorrupt(error, "Not an XML or binary property list.");
    return std::nullopt;
  }
  plist_t root = nullptr;
  {
    // The library reads XML reals with the C library, which follows the process locale.
    const CLocaleScope cLocale;
    plist_from_xml(text, static_cast<std::uint32_t>(data.size()), &root);
  }
  return valueOfLibraryTree(root, "Not an XML or binary property list.", error);
}

bool sameReading(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
  case Value::Type::Double: {
    const double x = *a.asDouble(), y = *b.asDouble();
    return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
  }
  case Value::Type::Array: {
    const Array& x = *a.asArray();
    const Array& y = *b.asArray();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameReading(x[i], y[i])) return false;
    }
    return true;
  }
  case Value::Type::Dictionary: {
    const Dictionary& x = *a.asDictionary();
    const Dictionary& y = *b.asDictionary();
    if (x.size() != y.size()) return false;
    auto other = y.begin();
    for (const auto& [key, value] : x) {
      if (key != other->first || !sameReading(value, other->second)) return false;
      ++other;
    }
    return true;
  }
  default:
    return a == b;
  }
}

}  // namespace detail

namespace {

void reportUnwritable(ErrorPtr* error, const std::string& problem) {
  if (error) {
    *error = makeCocoaError(kWriteInvalidError,
                            "The data couldn\u2019t be written because it isn\u2019t in the "
                            "correct format.",
                            Dictionary{{kDebugDescriptionErrorKey, problem}});
  }
}

// The library's own output buffer, freed by the library's own call.
class Written {
 public:
  Written(char* bytes, std::uint32_t length, Format format)
      : bytes_(bytes), length_(length), format_(format) {}
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  ~Written() {
    if (format_ == Format::XML) {
      plist_to_xml_free(bytes_);
    } else {
      plist_to_bin_free(bytes_);
    }
  }
  const char* bytes() const { return bytes_; }
  std::uint32_t length() const { return length_; }

 private:
  char* bytes_;
  std::uint32_t length_;
  Format format_;
};

std::optional<Written> writeWithLibrary(const Value& value, Format format, ErrorPtr* error) {
  std::string problem;
  const Node root = toNode(value, problem);
  if (!root) {
    reportUnwritable(error, problem);
    return std::nullopt;
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  {
    const CLocaleScope cLocale;
    if (format == Format::XML) {
      plist_to_xml(root.get(), &bytes, &length);
    } else {
      plist_to_bin(root.get(), &bytes, &length);
    }
  }
  if (!bytes) {
    if (error) {
      *error = makeCocoaError(kWriteInvalidError, "The property list could not be written.");
    }
    return std::nullopt;
  }
  return std::optional<Written>(std::in_place, bytes, length, format);
}

}  // namespace

std::optional<Data> write(const Value& value, Format format, ErrorPtr* error) {
  if (format == Format::XML) {
    std::vector<std::uint8_t> bytes;
    std::string problem;
    if (!XMLWriter(bytes).document(value, problem)) {
      reportUnwritable(error, problem);
      return std::nullopt;
    }
    return Data(std::move(bytes));
  }
  std::vector<std::uint8_t> bytes;
  std::string problem;
  if (!BinaryWriter().document(value, bytes, problem)) {
    reportUnwritable(error, problem);
    return std::nullopt;
  }
  return Data(std::move(bytes));
}

namespace detail {

std::optional<Data> writeXMLThroughLibrary(const Value& value, ErrorPtr* error) {
  const auto written = writeWithLibrary(value, Format::XML, error);
  if (!written) return std::nullopt;
  return Data(written->bytes(), written->length());
}

std::optional<Data> writeBinaryThroughLibrary(const Value& value, ErrorPtr* error) {
  const auto written = writeWithLibrary(value, Format::Binary, error);
  if (!written) return std::nullopt;
  return Data(written->bytes(), written->length());
}

std::optional<Value> parseBinaryThroughLibrary(const Data& data, ErrorPtr* error) {
  plist_t root = nullptr;
  if (isBinaryPropertyList(data.bytes(), data.size()) &&
      data.size() <= std::numeric_limits<std::uint32_t>::max()) {
    plist_from_bin(reinterpret_cast<const char*>(data.bytes()),
                   static_cast<std::uint32_t>(data.size()), &root);
  }
  return valueOfLibraryTree(root, "Not a binary property list.", error);
}

}  // namespace detail

std::optional<Value> readFile(const std::string& path, std::size_t maxLength, ErrorPtr* error) {
  ErrorPtr readError;
  const auto data = platform::readFile(path, maxLength, &readError);
  if (!data) {
    if (error) {
      const bool missing = isNoFileThereError(readError);
      *error = fileError(missing ? kFileReadNoSuchFileError : kFileReadCorruptFileError, path,
                         readError);
    }
    return std::nullopt;
  }
  ErrorPtr parseError;
  auto value = parse(*data, &parseError);
  if (!value && error) *error = fileError(kFileReadCorruptFileError, path, parseError);
  return value;
}

std::optional<Dictionary> readDictionaryFile(const std::string& path, std::size_t maxLength,
                                             ErrorPtr* error) {
  auto value = readFile(path, maxLength, error);
  if (!value) return std::nullopt;
  if (Dictionary* dictionary = value->asDictionary()) return std::move(*dictionary);
  if (error) *error = fileError(kFileReadCorruptFileError, path, nullptr);
  return std::nullopt;
}

bool isDamagedFileError(const ErrorPtr& error) {
  if (!error || error->domain() != kCocoaErrorDomain || error->code() != kFileReadCorruptFileError) {
    return false;
  }
  // The bytes were had and refused, or the file could not be had at all.
  const ErrorPtr& cause = error->underlyingError();
  const bool readFailed = cause && cause->domain() == kCocoaErrorDomain &&
                          (cause->code() == kFileReadUnknownError ||
                           cause->code() == kFileReadTooLargeError);
  return !readFailed || isUnusablePlaceError(cause);
}

bool writeFile(const Value& value, const std::string& path, Format format, ErrorPtr* error) {
  const auto data = write(value, format, error);
  return data && writeFileAtomically(path, *data, error);
}

}  // namespace platform::plist
