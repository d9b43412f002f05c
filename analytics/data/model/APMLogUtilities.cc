/*
 * Formats names, parameter dictionaries and arrays for the client's log, and parses, prints and
 * compares exact decimal numbers. Names map from internal to public through the name maps only in
 * debug mode with the public front class registered. Dictionary and array dumps nest: an array
 * element prints as an indented dictionary, and a dictionary's array value prints as an array.
 * Decimal text is split once by decimalParts, reduced to significant digits and a power of ten,
 * range-checked, and refused unless its printed form appears in the input. Parsing and random
 * failures log at a silent level with codes 26001 to 26004.
 */
#include "analytics/data/model/APMLogUtilities.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMLogSupport.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/messages/APMServices.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/object_runtime.h"

namespace {

// Message codes of this file's log lines, one per failure: non-decimal text, a number out of
// range, lost precision, and a failed random source.
constexpr std::int64_t kNotDecimalCode = 26001;
constexpr std::int64_t kUnparsableDecimalCode = 26002;
constexpr std::int64_t kImpreciseDecimalCode = 26003;
constexpr std::int64_t kRandomCode = 26004;

// The public front whose presence makes the client show public names in its log.
constexpr const char* kPublicFrontClassName = "DAVOdazarado";
// Added after the caller's indent on each dictionary entry, and before an array's closing bracket.
constexpr std::string_view kLineIndent = "    ";

// Asked on every call, never cached here.
bool isDebugMode() { return APMServicesMonitor()->isDebugModeEnabled(); }

// An absent value prints as "(null)" rather than failing.
std::string describe(const std::optional<platform::Value>& object) {
  return object ? object->description() : "(null)";
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool caseInsensitiveLess(const std::string& a, const std::string& b) {
  // Only ASCII letters fold; other bytes, including UTF-8 sequences, compare by their unsigned
  // byte value.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(asciiLower(x)) < static_cast<unsigned char>(asciiLower(y));
  });
}

// The text of one parameter value in a dictionary dump.
std::string valueTextForLog(const std::string& name, const platform::Value& value) {
  // A plain array and an array wrapped as an APMValue both print through
  // APMArrayDescriptionForLog, so nested arrays keep the multi-line form.
  if (value.isArray()) return APMArrayDescriptionForLog(value);
  if (const APMValuePtr typed = APMValueOf(value)) {
    if (typed->isArray()) return APMArrayDescriptionForLog(typed->value());
    // Only the "_err" parameter holding a 64-bit integer gets its code named: a code missing from
    // APMErrorCodeNames prints as just "7", a known one as "<name> (7)".
    if (name == "_err" && typed->isInt64()) {
      const std::int64_t code = typed->int64Value();
      const auto& names = APMErrorCodeNames();
      const auto found = names.find(code);
      if (found == names.end()) return std::to_string(code);
      return found->second + " (" + std::to_string(code) + ")";
    }
  }
  return value.description();
}

// ---- Decimal text

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a string of the decimal form: the sign and the digits either side of the
// point. Walks the text once, so any length is read in linear time.
struct DecimalParts {
  bool negative = false;
  std::string_view integerDigits;
  std::string_view fractionDigits;
};

// Example: "-12.50" gives negative, integer "12" and fraction "50"; "1.2.3" stops at the second
// point and fails because text remains; a lone sign or "." fails the digit rule below.
std::optional<DecimalParts> decimalParts(std::string_view text) {
  DecimalParts parts;
  std::size_t i = 0;
  // At most one leading sign is taken, so "+-1" fails at the '-' because text remains.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    parts.negative = text[i] == '-';
    ++i;
  }
  const std::size_t integerStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  // The views point into text, so the parts are valid only while the caller's string lives.
  parts.integerDigits = text.substr(integerStart, i - integerStart);
  bool hasPoint = false;
  if (i < text.size() && text[i] == '.') {
    hasPoint = true;
    ++i;
  }
  const std::size_t fractionStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  parts.fractionDigits = text.substr(fractionStart, i - fractionStart);
  if (i != text.size()) return std::nullopt;
  // "5", "5." and "5.25" or ".25"; a point needs digits on one side, and digits after the
  // point need no digits before it.
  if (parts.integerDigits.empty() && (!hasPoint || parts.fractionDigits.empty())) {
    return std::nullopt;
  }
  return parts;
}

}  // namespace

// ---- Log forms

std::string APMNameForLog(const std::optional<platform::Value>& name,
                          const platform::Dictionary& map) {
  // Non-strings and absent values go to describe, so a number used as a name prints as its own
  // description.
  const std::string* text = name ? name->asString() : nullptr;
  if (text == nullptr) return describe(name);
  // Empty text returns before APMIsPublicName, which would otherwise log an empty-name error;
  // public names such as "screen_view" need no mapping.
  if (text->empty() || map.empty() || APMIsPublicName(*text)) return *text;
  // Without the public front class registered, the internal name prints alone even in debug mode.
  if (!isDebugMode() || platform::ObjectRuntime::classNamed(kPublicFrontClassName) == nullptr) {
    return *text;
  }
  // Of the public names sharing an internal name, the one without the "ziruzada_" prefix is
  // what applications write.
  const std::string* publicName = nullptr;
  // A linear scan, since several public names can share one internal name. For "_cmp", whichever
  // order the map iterates, the result is "da_campaign (_cmp)": a "ziruzada_" candidate is only
  // kept until another is found.
  for (const auto& [candidate, internalName] : map) {
    const std::string* internal = internalName.asString();
    if (internal == nullptr || *internal != *text) continue;
    publicName = &candidate;
    if (!candidate.starts_with("ziruzada_")) break;
  }
  // No public entry: the internal name prints alone.
  if (publicName == nullptr) return *text;
  return *publicName + " (" + *text + ")";
}

std::string APMEventNameForLog(const std::optional<platform::Value>& name) {
  return APMNameForLog(name, APMEventNameMap());
}

std::string APMParameterNameForLog(const std::optional<platform::Value>& name) {
  return APMNameForLog(name, APMParameterNameMap());
}

std::string APMUserPropertyNameForLog(const std::optional<platform::Value>& name) {
  const std::string* text = name ? name->asString() : nullptr;
  // Checked before the map and outside debug mode too, so "_exp_42" always shows as "experiment_id
  // (_exp_42)".
  if (text != nullptr && text->starts_with("_exp_")) return "experiment_id (" + *text + ")";
  return APMNameForLog(name, internalUserPropertyNamesByPublicName());
}

std::string APMDescriptionForLog(const std::optional<platform::Value>& object) {
  return APMDescriptionForLogWithIndent(object, "");
}

std::string APMDescriptionForLogWithIndent(const std::optional<platform::Value>& object,
                                           std::string_view indent) {
  const platform::Dictionary* dictionary = object ? object->asDictionary() : nullptr;
  // Outside debug mode, or for anything but a dictionary, the plain description is returned, so
  // multi-line dumps happen only in debug mode.
  if (dictionary == nullptr || !isDebugMode()) return describe(object);
  std::vector<std::string> lines;
  lines.reserve(dictionary->size());
  for (const auto& [name, value] : *dictionary) {
    std::string line(indent);
    line += kLineIndent;
    line += APMParameterNameForLog(name);
    line += " = ";
    // The value takes the key's name so that "_err" codes can be spelled out; array values recurse
    // through APMArrayDescriptionForLog.
    line += valueTextForLog(name, value);
    line += ";\n";
    lines.push_back(std::move(line));
  }
  // Sorting whole lines orders entries by their printed name, which in debug mode may be the
  // public one: entries "b" and "A" come out as "A" then "b". Stable, so lines equal ignoring case
  // keep dictionary order.
  std::stable_sort(lines.begin(), lines.end(), caseInsensitiveLess);
  std::string result(indent);
  result += "{\n";
  for (const std::string& line : lines) result += line;
  result += indent;
  result += "}";
  return result;
}

std::string APMArrayDescriptionForLog(const std::optional<platform::Value>& object) {
  const platform::Array* array = object ? object->asArray() : nullptr;
  // Same fallback as dictionaries: outside debug mode an array prints its plain description.
  if (array == nullptr || !isDebugMode()) return describe(object);
  std::string result = "[\n";
  for (std::size_t i = 0; i < array->size(); ++i) {
    if (i > 0) result += ",\n";
    // Each element goes through the dictionary formatter with a four-space indent; non-dictionary
    // elements print their plain description.
    result += APMDescriptionForLogWithIndent((*array)[i], kLineIndent);
  }
  result += "\n";
  result += kLineIndent;
  result += "]";
  return result;
}

// ---- Decimal numbers

APMDecimalNumber::APMDecimalNumber(std::int64_t value) : negative_(value < 0) {
  // Negated in unsigned arithmetic, so the smallest int64 gives 2^63 without signed overflow.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  // Zero keeps empty digits and exponent 0, and negative_ is false because value < 0 was false.
  if (magnitude == 0) return;
  // Trailing zeros move into the exponent: -1200 becomes digits "12", exponent 2, negative.
  while (magnitude % 10 == 0) {
    magnitude /= 10;
    ++exponent_;
  }
  digits_ = std::to_string(magnitude);
}

std::string APMDecimalNumber::description() const {
  // Zero has no digits, so it prints as "0" and never as "-0".
  if (digits_.empty()) return "0";
  std::string text = negative_ ? "-" : "";
  const auto length = static_cast<int>(digits_.size());
  // Three cases, for digits "125": exponent 1 gives "1250"; exponent -3 or less gives leading
  // zeros, e.g. -4 gives "0.0125"; otherwise the point goes inside, e.g. -1 gives "12.5".
  if (exponent_ >= 0) {
    text += digits_;
    text.append(static_cast<std::size_t>(exponent_), '0');
  } else if (-exponent_ >= length) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent_ - length), '0');
    text += digits_;
  } else {
    const auto point = static_cast<std::size_t>(length + exponent_);
    text += digits_.substr(0, point);
    text += ".";
    text += digits_.substr(point);
  }
  return text;
}

double APMDecimalNumber::doubleValue() const {
  if (digits_.empty()) return 0.0;
  // Built as scientific text, e.g. "-12e2", and read by std::from_chars, which does not depend on
  // the locale.
  const std::string text =
      (negative_ ? "-" : "") + digits_ + "e" + std::to_string(exponent_);
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::strong_ordering operator<=>(const APMDecimalNumber& a, const APMDecimalNumber& b) {
  // Signs first, with zero as sign 0, so any negative is below zero and zero is below any
  // positive.
  const int signA = a.isZero() ? 0 : (a.negative_ ? -1 : 1);
  const int signB = b.isZero() ? 0 : (b.negative_ ? -1 : 1);
  if (signA != signB) return signA <=> signB;
  if (signA == 0) return std::strong_ordering::equal;
  // Magnitudes: first by the place of the leading digit, then digit by digit.
  std::strong_ordering magnitude = std::strong_ordering::equal;
  // The place of the leading digit is digit count plus exponent: 1.5 ("15", -1) and 1.25 ("125",
  // -2) both have place 1, so their digits decide, and '5' > '2' makes 1.5 greater.
  const long placeA = static_cast<long>(a.digits_.size()) + a.exponent_;
  const long placeB = static_cast<long>(b.digits_.size()) + b.exponent_;
  if (placeA != placeB) {
    magnitude = placeA <=> placeB;
  } else {
    const std::size_t length = std::max(a.digits_.size(), b.digits_.size());
    for (std::size_t i = 0; i < length && magnitude == 0; ++i) {
      // The shorter digit string is padded with '0', which is exact because digits_ never ends in
      // zeros.
      const char digitA = i < a.digits_.size() ? a.digits_[i] : '0';
      const char digitB = i < b.digits_.size() ? b.digits_[i] : '0';
      magnitude = digitA <=> digitB;
    }
  }
  // For negatives the magnitude order flips: -1.5 is below -1.25.
  if (signA < 0) return 0 <=> magnitude;
  return magnitude;
}

bool APMIsDecimalNumberString(std::string_view string) {
  // Matched by hand rather than by a regular expression: the text comes from configuration,
  // and a backtracking matcher recurses once per character of it.
  return !string.empty() && decimalParts(string).has_value();
}

std::optional<APMDecimalNumber> APMDecimalNumberFromString(std::string_view string) {
  // Empty input is refused before decimalParts and logged like any other non-decimal text.
  const std::optional<DecimalParts> parts =
      string.empty() ? std::nullopt : decimalParts(string);
  if (!parts) {
    // The failing text goes into the line's context, at the silent-error level.
    APMServicesMonitor()->logWithLevel(kAPMLogLevelSilentError, kNotDecimalCode,
                                       "String value does not represent a numeric value. Value",
                                       {string});
    return std::nullopt;
  }

  // Significant digits and the power of ten of the last one.
  std::string digits;
  digits.reserve(parts->integerDigits.size() + parts->fractionDigits.size());
  digits += parts->integerDigits;
  digits += parts->fractionDigits;
  // Each fraction digit lowers the exponent by one. Example: "0.0120" gives digits "00120",
  // exponent -4; the leading zeros go to leave "120", the trailing zero raises the exponent to -3,
  // leaving "12" × 10^-3.
  long exponent = -static_cast<long>(parts->fractionDigits.size());
  const std::size_t leading = digits.find_first_not_of('0');
  // All-zero digits, as in "000.00", erase entirely and leave zero.
  digits.erase(0, leading == std::string::npos ? digits.size() : leading);
  const std::size_t last = digits.find_last_not_of('0');
  // When nothing is left the exponent is ignored, since the number below stays the default zero.
  if (last != std::string::npos) {
    exponent += static_cast<long>(digits.size() - (last + 1));
    digits.erase(last + 1);
  }

  // Digits the decimal cannot hold: beyond its 38 significant digits, or below its smallest
  // power of ten. Dropping them would give a different number, however small.
  bool lostDigits = false;
  // Each digit dropped from the end raises the exponent by one, and any drop marks the parse as
  // imprecise; at most the whole digit string is dropped.
  auto dropLast = [&](std::size_t count) {
    count = std::min(count, digits.size());
    digits.erase(digits.size() - count);
    exponent += static_cast<long>(count);
    lostDigits = lostDigits || count > 0;
  };
  // More than 38 significant digits, e.g. 40 ones, loses two digits and later fails as imprecise.
  if (digits.size() > APMDecimalNumber::kMaxDigits) {
    dropLast(digits.size() - APMDecimalNumber::kMaxDigits);
  }
  // Below 10^-128: a 1 at exponent -130 needs two drops but has one digit, so the digits empty out
  // and the lost digit fails the parse.
  if (!digits.empty() && exponent < APMDecimalNumber::kMinExponent) {
    dropLast(static_cast<std::size_t>(APMDecimalNumber::kMinExponent - exponent));
  }
  // Above the largest power of ten the mantissa takes up zeros while it has room; past that
  // the number does not exist in the decimal type.
  if (!digits.empty() && exponent > APMDecimalNumber::kMaxExponent &&
      digits.size() + static_cast<std::size_t>(exponent - APMDecimalNumber::kMaxExponent) >
          APMDecimalNumber::kMaxDigits) {
    // Example: a 1 followed by 200 zeros has exponent 200, and 1 + 73 digits exceeds 38, so it is
    // refused; a 1 followed by 130 zeros passes and keeps exponent 130.
    APMServicesMonitor()->logWithLevel(
        kAPMLogLevelSilentError, kUnparsableDecimalCode,
        "Unable to create a NSDecimalNumber from string value. Value", {string});
    return std::nullopt;
  }

  // Zero input leaves the default number, never negative, so "-0" parses as zero.
  APMDecimalNumber number;
  if (!digits.empty()) {
    number.negative_ = parts->negative;
    number.digits_ = std::move(digits);
    number.exponent_ = static_cast<int>(exponent);
  }

  // The number's own text must occur in what was written (with a bare leading point read as
  // "0."), or the parse changed it.
  std::string written(string);
  // A point at the start, or right after a sign, gets a 0 inserted before it: ".5" becomes "0.5"
  // and "-.5" becomes "-0.5", matching how description prints them.
  if (const std::size_t point = written.find('.');
      point != std::string::npos && (point == 0 || (point == 1 && !isDigit(written[0])))) {
    written.insert(point, "0");
  }
  std::string canonical = number.description();
  // The sign is dropped, so a written "+" or "-" does not affect the search.
  if (number.isNegative()) canonical.erase(0, 1);
  // Lost digits fail even when the text matches. Otherwise "5." prints "5" and "1.50" prints
  // "1.5", both found in the input.
  if (lostDigits || written.find(canonical) == std::string::npos) {
    APMServicesMonitor()->logWithLevel(
        kAPMLogLevelSilentError, kImpreciseDecimalCode,
        "Unable to create a NSDecimalNumber from string value: loss of precision. Value", {string});
    return std::nullopt;
  }
  return number;
}

std::int64_t APMNumericUtil::randomInt64() {
  std::int64_t value = 0;
  try {
    // Exactly sizeof(value) bytes are asked for, and memcpy copies them into the integer in host
    // byte order.
    const platform::Data bytes = platform::crypto::randomBytes(sizeof(value));
    std::memcpy(&value, bytes.bytes(), sizeof(value));
  } catch (const platform::Exception&) {
    // On failure value is still 0, which is returned; the line carries strerror(errno) as context.
    APMServicesMonitor()->logWithLevel(kAPMLogLevelSilentWarning, kRandomCode,
                                       "Unable to generate random integer",
                                       {std::string(std::strerror(errno))});
  }
  return value;
}
