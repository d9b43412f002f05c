/*
 * Reads JSON text into Values and writes Values back as JSON text, reporting any failure through
 * an optional error in the Cocoa domain with the JSON code. Reading drives nlohmann's SAX parser
 * with a Builder that keeps a stack of open containers and adds each finished value to the top
 * one, or makes it the root when the stack is empty. Writing walks a Value recursively with a
 * Writer that appends to one string and stops at the first value JSON cannot hold.
 * isValidJSONObject checks the same kinds without writing anything.
 */
#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/hex.h"
#include "platform/text.h"

namespace platform::json {

namespace {

// With a null error pointer nothing is reported; otherwise *error is replaced by a new error
// holding the fixed description and the detail under the debug key.
void report(ErrorPtr* error, const char* description, std::string detail) {
  if (!error) return;
  *error = makeError(kCocoaErrorDomain, kJSONErrorCode,
                     Dictionary{{kLocalizedDescriptionKey, description},
                                {kDebugDescriptionErrorKey, std::move(detail)}});
}

// Every read failure shares this description; the detail carries the builder's or parser's own
// message.
void reportRead(ErrorPtr* error, std::string detail) {
  report(error, "The data couldn\u2019t be read because it isn\u2019t in the correct format.",
         std::move(detail));
}

void reportWrite(ErrorPtr* error, std::string detail) {
  report(error, "The data couldn\u2019t be written because it isn\u2019t in the correct format.",
         std::move(detail));
}

// Builds Values straight from the parser's events: no intermediate document, and
// objects keep their keys in document order.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(ReadOptions options) : options_(options) {}

  bool null() override { return add(Value()); }
  bool boolean(bool value) override { return add(Value(value)); }
  bool number_integer(number_integer_t value) override { return add(Value(value)); }
  // Unsigned values that fit in int64 are stored as Int, so 5 becomes Int(5); only values above
  // 9223372036854775807 stay UInt.
  bool number_unsigned(number_unsigned_t value) override {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return add(Value(static_cast<std::int64_t>(value)));
    }
    return add(Value(value));
  }
  bool number_float(number_float_t value, const string_t&) override { return add(Value(value)); }
  bool string(string_t& value) override { return add(Value(std::move(value))); }
  bool binary(binary_t&) override { return fail("Unexpected binary value."); }

  bool start_object(std::size_t) override { return open(Value(Dictionary())); }
  // The key waits in the top frame until the next value event; add then moves it into that frame's
  // dictionary.
  bool key(string_t& key) override {
    stack_.back().key = std::move(key);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Array())); }
  bool end_array() override { return close(); }

  // For a message of the form "[id] text" only "text" is kept; one without "] " or not starting
  // with '[' is kept whole.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& exception) override {
    // The parser's message starts with its own bracketed identifier; keep what follows.
    std::string_view message = exception.what();
    if (const auto end = message.find("] ");
        !message.empty() && message[0] == '[' && end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
    return fail(std::string(message));
  }

  std::optional<Value>& root() { return root_; }
  const std::string& message() const { return message_; }

 private:
  struct Frame {
    Value container;
    std::string key;
  };

  // Only the first message is kept, so a later failure cannot hide the one that stopped the parse;
  // returning false tells the parser to stop.
  bool fail(std::string message) {
    if (message_.empty()) message_ = std::move(message);
    return false;
  }

  // Once the stack holds kMaxNestingDepth frames, the next array or object is refused, which
  // bounds both the stack and the writer's recursion on what was read.
  bool open(Value container) {
    if (stack_.size() >= kMaxNestingDepth) {
      return fail("Too many nested arrays or dictionaries.");
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  // The finished container is popped before it is added, so it lands in its parent, or becomes the
  // root when it was the outermost one.
  bool close() {
    Value container = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(container));
  }

  // The fragments rule is checked only here at the top level: a lone "3" fails without
  // allowFragments, while [3] is accepted because 3 is added to an open array.
  bool add(Value value) {
    if (stack_.empty()) {
      if (!options_.allowFragments && !value.isArray() && !value.isDictionary()) {
        return fail(
            "JSON text did not start with array or object and option to allow fragments not "
            "set.");
      }
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (Array* array = top.container.asArray()) {
      array->push_back(std::move(value));
    } else {
      // Moving the key out leaves the frame's key empty until the parser reports the next one.
      top.container.asDictionary()->set(std::move(top.key), std::move(value));
    }
    return true;
  }

  ReadOptions options_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::string message_;
};

// --- Writing ------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(WriteOptions options) : options_(options) {}

  // depth counts nesting only for pretty indentation; the first failing value sets message_ and
  // false unwinds every enclosing call.
  bool write(const Value& value, std::size_t depth) {
    switch (value.type()) {
    case Value::Type::Null:
      out_ += "null";
      return true;
    case Value::Type::Bool:
      out_ += *value.asBool() ? "true" : "false";
      return true;
    case Value::Type::Int:
      appendNumber(*value.asInt());
      return true;
    case Value::Type::UInt:
      appendNumber(*value.asUInt());
      return true;
    case Value::Type::Double: {
      const double d = *value.asDouble();
      if (std::isnan(d)) return fail("Invalid number value (NaN) in JSON write.");
      if (std::isinf(d)) return fail("Invalid number value (infinite) in JSON write.");
      if (d == 0 && std::signbit(d)) {
        // "-0" would read back as the integer 0; keep the sign with a fraction.
        out_ += "-0.0";
      } else {
        appendNumber(d);
      }
      return true;
    }
    case Value::Type::String:
      return writeString(*value.asString());
    case Value::Type::Data:
      return fail("Invalid type in JSON write (data).");
    case Value::Type::Date:
      return fail("Invalid type in JSON write (date).");
    case Value::Type::Object:
      return fail("Invalid type in JSON write (object).");
    case Value::Type::Array:
      return writeArray(*value.asArray(), depth);
    case Value::Type::Dictionary:
      return writeDictionary(*value.asDictionary(), depth);
    }
    return false;
  }

  std::string& output() { return out_; }
  const std::string& message() const { return message_; }

 private:
  bool fail(std::string message) {
    message_ = std::move(message);
    return false;
  }

  // to_chars writes the shortest text that reads back to the same number; 32 bytes holds any
  // int64, uint64 or double in that form.
  template <typename T> void appendNumber(T number) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, result.ptr);
  }

  // Each level indents two spaces: depth 2 gives a newline and four spaces.
  void newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  // A comma goes before every element but the first; with pretty, each element starts its own line
  // one level deeper, and the closing bracket gets its own line only when the array is not empty,
  // so [] stays "[]".
  bool writeArray(const Array& array, std::size_t depth) {
    out_ += '[';
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out_ += ',';
      if (options_.pretty) newline(depth + 1);
      if (!write(array[i], depth + 1)) return false;
    }
    if (options_.pretty && !array.empty()) newline(depth);
    out_ += ']';
    return true;
  }

  // Pointers are collected so sorting does not copy entries; without sortedKeys the dictionary's
  // own iteration order is written.
  bool writeDictionary(const Dictionary& dictionary, std::size_t depth) {
    std::vector<const Dictionary::Entry*> entries;
    entries.reserve(dictionary.size());
    for (const auto& entry : dictionary) entries.push_back(&entry);
    if (options_.sortedKeys) {
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ',';
      if (options_.pretty) newline(depth + 1);
      if (!writeString(entries[i]->first)) return false;
      // The pretty form puts a space on both sides of the colon, as in "a" : 1.
      out_ += options_.pretty ? " : " : ":";
      if (!write(entries[i]->second, depth + 1)) return false;
    }
    if (options_.pretty && !entries.empty()) newline(depth);
    out_ += '}';
    return true;
  }

  // A byte at or above 0x80 must begin a sequence utf8SequenceLength accepts; the whole sequence
  // is copied unescaped, and a length of 0 fails the write.
  bool writeString(std::string_view text) {
    out_ += '"';
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) {
        const std::size_t length = platform::text::utf8SequenceLength(
            reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
        if (length == 0) return fail("Invalid string (not UTF-8) in JSON write.");
        out_.append(text.substr(i, length));
        i += length;
        continue;
      }
      switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '/':
        out_ += options_.escapeSlashes ? "\\/" : "/";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out_ += "\\u00";
          out_ += hex::encode(text.substr(i, 1));
        } else {
          out_ += c;
        }
      }
      ++i;
    }
    out_ += '"';
    return true;
  }

  WriteOptions options_;
  std::string out_;
  std::string message_;
};

// Mirrors the Writer's refusals by kind: Data, Date and Object values and non-finite doubles fail,
// at any depth. Strings are not checked for UTF-8 here.
bool hasValidKinds(const Value& value) {
  switch (value.type()) {
  case Value::Type::Data:
  case Value::Type::Date:
  case Value::Type::Object:
    return false;
  case Value::Type::Double:
    return std::isfinite(*value.asDouble());
  case Value::Type::Array:
    return std::all_of(value.asArray()->begin(), value.asArray()->end(), hasValidKinds);
  case Value::Type::Dictionary:
    return std::all_of(value.asDictionary()->begin(), value.asDictionary()->end(),
                       [](const Dictionary::Entry& entry) { return hasValidKinds(entry.second); });
  default:
    return true;
  }
}

}  // namespace

// A parse that ends without a root and without a message from the builder reports "Unexpected end
// of input."
std::optional<Value> parse(std::string_view text, ReadOptions options, ErrorPtr* error) {
  Builder builder(options);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!parsed || !builder.root()) {
    reportRead(error, builder.message().empty() ? "Unexpected end of input." : builder.message());
    return std::nullopt;
  }
  return std::move(builder.root());
}

// The data's bytes are viewed as characters in place, with no copy.
std::optional<Value> parse(const Data& data, ReadOptions options, ErrorPtr* error) {
  return parse(std::string_view(reinterpret_cast<const char*>(data.bytes()), data.size()), options,
               error);
}

// The top-level kind is checked before anything is written, so without allowFragments a lone
// string or number fails at once.
std::optional<std::string> write(const Value& value, WriteOptions options, ErrorPtr* error) {
  if (!options.allowFragments && !value.isArray() && !value.isDictionary()) {
    reportWrite(error, "Invalid top-level type in JSON write.");
    return std::nullopt;
  }
  Writer writer(options);
  if (!writer.write(value, 0)) {
    reportWrite(error, writer.message());
    return std::nullopt;
  }
  return std::move(writer.output());
}

// A failure has already been reported by write, so nothing more is said here.
std::optional<Data> writeData(const Value& value, WriteOptions options, ErrorPtr* error) {
  auto text = write(value, options, error);
  if (!text) return std::nullopt;
  return Data::fromString(*text);
}

// Unlike write, this always demands an array or dictionary at the top, whatever the options.
bool isValidJSONObject(const Value& value) {
  return (value.isArray() || value.isDictionary()) && hasValidKinds(value);
}

}  // namespace platform::json
