/*
 * Expands a printf-style format string into text, taking the arguments in order. format copies
 * literal text, reads each directive's flags, width, precision and length modifiers into a Spec,
 * and hands the next argument to appendDirective. Strings and objects are padded by hand and
 * counted in UTF-8 characters; numbers are rebuilt into a C directive for snprintf under the C
 * locale. A missing argument prints as zero, "(null)" or nothing, and a directive that is
 * incomplete or unknown is copied through unchanged.
 */
#include "platform/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/c_locale.h"
#include "platform/text.h"

namespace platform {

namespace {

// Bounds the padding a directive can ask for, so that a stray huge width cannot exhaust
// memory.
constexpr int kMaxWidth = 1 << 20;

// A width or precision of -1 means the directive gave none. The flags are kept as text so that
// appendPrintf can rebuild the directive, and leftJustify records a '-' among them for
// appendPadded.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  bool leftJustify = false;
};

// Formats one number with the C library, given a conversion built from the directive.
template <typename T>
void appendPrintf(const Spec& spec, const char* conversion, T argument, std::string& out) {
  // For example, flags "0", width 5 and conversion "lld" make "%05lld".
  std::string directive = "%" + spec.flags;
  if (spec.width >= 0) directive += std::to_string(spec.width);
  if (spec.precision >= 0) directive += "." + std::to_string(spec.precision);
  directive += conversion;

  const CLocaleScope cLocale;  // %f writes "." whatever locale the process has set
  char buffer[128];
  int length = std::snprintf(buffer, sizeof buffer, directive.c_str(), argument);
  // snprintf returns the length the text needs. When that does not fit the 128-byte buffer (a
  // width of 1000, say), the text is formatted again into a buffer one byte longer for the
  // terminator, and the terminator is then dropped. A negative length appends nothing.
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(large.data(), large.size(), directive.c_str(), argument);
    large.resize(static_cast<std::size_t>(length));
    out += large;
  }
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts only the lead bytes, so "é" (two bytes) counts as one character and widths pad by
// characters rather than bytes.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if (!isContinuationByte(c)) ++count;
  }
  return count;
}

// The first `characters` characters of the text (whole UTF-8 sequences).
std::string_view prefixOfCharacters(std::string_view text, std::size_t characters) {
  // Cuts at the lead byte of the character after the last one kept, so a multibyte sequence is
  // never split; "héllo" with 2 gives "hé", three bytes. Text with fewer characters comes back
  // whole.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isContinuationByte(text[i])) {
      if (seen == characters) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

void appendPadded(const Spec& spec, std::string_view text, std::string& out) {
  if (spec.precision >= 0) {
    text = prefixOfCharacters(text, static_cast<std::size_t>(spec.precision));
  }
  const std::size_t count = characterCount(text);
  // Pads with spaces only, whatever the flags: "ab" at width 5 gets three spaces, on the left
  // unless '-' was given.
  const std::size_t padding = spec.width > 0 && count < static_cast<std::size_t>(spec.width)
                                  ? static_cast<std::size_t>(spec.width) - count
                                  : 0;
  if (!spec.leftJustify) out.append(padding, ' ');
  out += text;
  if (spec.leftJustify) out.append(padding, ' ');
}

void appendUTF8(std::uint64_t code, std::string& out) {
  // Code points at or above 0x110000 append nothing.
  if (code < 0x110000) text::appendUTF8(out, static_cast<char32_t>(code));
}

std::string hexAddress(std::uint64_t address) {
  char buffer[32];
  // "0x" and at most 16 hex digits always fit the buffer.
  const int length =
      std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(address));
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string objectText(const FormatArg* arg) {
  if (!arg || arg->value().isNull()) return "(null)";
  if (arg->isPointer()) return hexAddress(arg->value().unsignedLongLongValue());
  return arg->value().description();
}

void appendDirective(char conversion, Spec spec, const FormatArg* arg, std::string& out) {
  // Never destroyed: lines are still formatted on worker queues while the process exits.
  static const FormatArg* const kZero = new FormatArg(0);
  // With no argument, the numeric conversions format zero.
  const Value& number = (arg ? *arg : *kZero).value();
  switch (conversion) {
  case '@':
    appendPadded(spec, objectText(arg), out);
    return;
  case 's':
    if (arg && arg->value().isString()) {
      appendPadded(spec, *arg->value().asString(), out);
    } else {
      appendPadded(spec, objectText(arg), out);
    }
    return;
  case 'c': {
    std::string character;
    if (arg && arg->value().isString()) {
      const std::string& text = *arg->value().asString();
      character = std::string(prefixOfCharacters(text, 1));
    } else if (arg) {
      appendUTF8(arg->value().unsignedLongLongValue(), character);
      // A NUL code point, like a missing argument, becomes an empty character instead of a NUL
      // byte.
      if (character == std::string(1, '\0')) character.clear();
    }
    // Precision is cleared so that "%.0c" still prints its character.
    spec.precision = -1;
    appendPadded(spec, character, out);
    return;
  }
  case 'd':
  case 'i':
    // UInt values and pointers print unsigned, so values above the signed range do not come out
    // negative.
    if (number.type() == Value::Type::UInt || (arg && arg->isPointer())) {
      appendPrintf(spec, "llu", static_cast<unsigned long long>(number.unsignedLongLongValue()),
                   out);
    } else {
      appendPrintf(spec, "lld", static_cast<long long>(number.longLongValue()), out);
    }
    return;
  case 'u':
  case 'x':
  case 'X': {
    // Builds "llu", "llx" or "llX".
    const char conversions[] = {'l', 'l', conversion, '\0'};
    appendPrintf(spec, conversions, static_cast<unsigned long long>(number.unsignedLongLongValue()),
                 out);
    return;
  }
  case 'f':
    appendPrintf(spec, "f", number.doubleValue(), out);
    return;
  case 'g':
    appendPrintf(spec, "g", number.doubleValue(), out);
    return;
  case 'p':
    spec.precision = -1;
    appendPadded(spec, hexAddress(number.unsignedLongLongValue()), out);
    return;
  default:
    return;
  }
}

bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool isLengthModifier(char c) {
  return c == 'h' || c == 'l' || c == 'q' || c == 'z' || c == 'j' || c == 't' || c == 'L';
}
// strchr would also match the string's terminator, hence the check on '\0'.
bool isConversion(char c) { return std::strchr("@sdiuxXfgcp", c) != nullptr && c != '\0'; }

int readNumber(std::string_view fmt, std::size_t& i) {
  int value = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    // Clamping at each digit keeps value below 2^20, so the multiplication by 10 cannot overflow
    // an int.
    value = std::min(kMaxWidth, value * 10 + (fmt[i] - '0'));
    ++i;
  }
  return value;
}

}  // namespace

std::string format(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t nextArg = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    const std::size_t percent = fmt.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, percent - i));

    Spec spec;
    std::size_t j = percent + 1;
    while (j < fmt.size() && isFlag(fmt[j])) {
      if (fmt[j] == '-') spec.leftJustify = true;
      spec.flags += fmt[j++];
    }
    // A '.' with no digits after it gives a precision of 0, as in printf.
    if (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') spec.width = readNumber(fmt, j);
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      spec.precision = readNumber(fmt, j);
    }
    while (j < fmt.size() && isLengthModifier(fmt[j])) ++j;

    // A directive that runs off the end, as in "50%", is copied as it stands.
    if (j >= fmt.size()) {
      out.append(fmt.substr(percent));
      break;
    }
    const char conversion = fmt[j];
    // "%%" consumes no argument.
    if (conversion == '%') {
      out += '%';
    } else if (isConversion(conversion)) {
      // Each conversion consumes one argument, even past the end of args.
      const FormatArg* arg = nextArg < args.size() ? &args[nextArg] : nullptr;
      ++nextArg;
      appendDirective(conversion, spec, arg, out);
    } else {
      // An unknown conversion such as "%5k" is copied with its flags and width and consumes no
      // argument.
      out.append(fmt.substr(percent, j + 1 - percent));
    }
    i = j + 1;
  }
  return out;
}

std::string format(std::string_view fmt, std::initializer_list<FormatArg> args) {
  return format(fmt, std::span<const FormatArg>(args.begin(), args.size()));
}

}  // namespace platform
