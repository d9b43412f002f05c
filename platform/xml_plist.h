// xml_plist: a bounded reader of XML property lists, used by plist::parse. It reads straight
// into Values, accepting and refusing what the library underneath accepts and refuses, and
// reading each element as it does, so that settings files read the same as they always have;
// where the library's answer is undefined, it gives the sound one (below).
//
// The document is a run of tags with only whitespace (space, tab, CR, LF) between them:
// processing instructions ("<?...?>") and comments anywhere, a DOCTYPE (with an internal
// subset, skipped), `plist` elements (never empty; they may wrap any value, at any level), and
// the first value, which is the document. A scalar first value ends the document there, and so
// does closing the first container; what follows is not read. A first container that is empty
// ("<array/>") stays open for the values that follow it, as the library reads it.
//
// Elements, in the mapping of plist.h:
//   <true/> <false/>   Bool; any text inside is skipped
//   <integer>          an optional sign, then the number as strtoull reads it in the C locale
//                      (decimal, 0x hexadecimal, 0 octal; its own sign and whitespace; past
//                      UINT64_MAX it saturates). Negative, or up to INT64_MAX: Int of the 64
//                      bits; otherwise UInt. No text: 0
//   <real>             the text as strtod reads it in the C locale (so "nan", "inf", hex
//                      floats, trailing text ignored); no text: 0
//   <string> <key>     the text with "&amp;" "&lt;" "&gt;" "&apos;" "&quot;" (matched by
//                      prefix up to the ';') and "&#n;" / "&#xh;" (up to 8 characters between
//                      '&' and ';', 1 to 0x10FFFF, encoded as UTF-8) decoded, CDATA kept as it
//                      stands; any other '&' before the last character is refused. A <key> in a
//                      dictionary that has no pending key names the next value; anywhere else
//                      (and <key/> always) it is a string
//   <data>             base64 of the element's first piece of text (the text up to its first
//                      comment or CDATA section, or that section): whitespace and other
//                      characters skipped, '=' counted as a digit that yields no byte, an
//                      incomplete last group dropped
//   <date>             text of 11 to 31 characters: its first piece as strptime reads
//                      "%Y-%m-%dT%H:%M:%SZ" (fields it could not read stay zero; days past the
//                      month's end carry over); text of other lengths: 1970-01-01; <date/>:
//                      2001-01-01. The library keeps the seconds since 2001 in 32 bits and has
//                      no defined answer outside them; the date the text says is read instead
//   <dict> <array>     Dictionary (a repeated key keeps its first place and its last value) /
//                      Array; a value in a dictionary without a key is refused
// Text of an element runs to its closing tag through comments and CDATA sections; any other
// tag inside is refused. Anything else is refused as well: an unknown tag, a closing tag that
// does not match, an empty <plist>, a document that ends with elements open or holds no value.
// Arrays and dictionaries nest at most kMaxNestingDepth deep. The caller refuses NUL bytes
// first. Reading never recurses, and its work is linear in the size of the text.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist.h"
#include "platform/value.h"

namespace platform::plist {

// The value of an XML property list. On failure none, with what was wrong in `problem` (for
// the error's debug description).
// Within the limits too (plist.h), counted as the values are read.
std::optional<Value> readXMLPropertyList(const char* text, std::size_t size,
                                         std::string* problem = nullptr,
                                         const ReadLimits& limits = {});

namespace detail {

inline bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The tokenizing of the library's XML reader, step for step, for this reader and for the scan
// that bounds the library's: findText gives up where fewer than text.size() + 1 characters
// are left, and quotes hide what they hold from findText and findNext where the library's do.
struct XMLCursor {
  const char* pos;
  const char* end;

  std::size_t left() const { return static_cast<std::size_t>(end - pos); }
  bool startsWith(std::string_view text) const {
    return left() >= text.size() && std::memcmp(pos, text.data(), text.size()) == 0;
  }
  void skipSpace() {
    while (pos < end && isXMLSpace(*pos)) ++pos;
  }
  void findChar(char c) {
    const void* found = std::memchr(pos, c, left());
    pos = found ? static_cast<const char*>(found) : end;
  }
  void findText(std::string_view text, bool skipQuotes) {
    while (left() > text.size()) {
      if (std::memcmp(pos, text.data(), text.size()) == 0) break;
      if (skipQuotes && *pos == '"') {
        ++pos;
        findChar('"');
        if (pos >= end) return;
      }
      ++pos;
    }
  }
  void findNext(std::string_view chars, bool skipQuotes) {
    while (pos < end) {
      if (skipQuotes && *pos == '"') {
        ++pos;
        findChar('"');
        if (pos >= end) return;
      }
      if (chars.find(*pos) != std::string_view::npos) return;
      ++pos;
    }
  }
  // At a tag's name: reads past the tag's '>'. `name` is what stands before any space, `tag`
  // that without the '/' that closes an empty element. False when the tag does not end.
  struct Tag {
    std::string_view name;
    std::string_view tag;
    bool empty = false;
  };
  bool readTag(Tag& out) {
    const char* const nameStart = pos;
    findNext(" \r\n\t<>", false);
    if (pos >= end) return false;
    out.name = std::string_view(nameStart, static_cast<std::size_t>(pos - nameStart));
    out.tag = out.name;
    out.empty = false;
    if (*pos != '>') findNext("<>", true);
    if (pos >= end || *pos != '>') return false;
    if (pos[-1] == '/') {
      const auto slash = static_cast<std::size_t>(pos - nameStart - 1);
      if (slash < out.tag.size()) out.tag = out.tag.substr(0, slash);
      out.empty = true;
    }
    ++pos;
    return true;
  }
  // After "<!": skips a comment or a DOCTYPE (its internal subset whole); false for anything
  // else, or one that does not end.
  bool skipCommentOrDocumentType() {
    if (left() > 3 && startsWith("!--")) {
      pos += 3;
      findText("-->", false);
      if (!startsWith("-->")) return false;
      pos += 3;
      return true;
    }
    if (!(left() > 8 && startsWith("!DOCTYPE"))) return false;
    bool embedded = false;
    pos += 8;
    while (pos < end) {
      findNext(" \t\r\n[>", true);
      if (pos >= end) return false;
      if (*pos == '[') {
        embedded = true;
        break;
      }
      if (*pos == '>') {
        ++pos;
        break;
      }
      skipSpace();
    }
    if (embedded) {
      findText("]>", true);
      if (!startsWith("]>")) return false;
      pos += 2;
    }
    return true;
  }
};

}  // namespace detail

}  // namespace platform::plist
