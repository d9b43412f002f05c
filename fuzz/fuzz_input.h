// FuzzInput: takes a fuzz target's input apart into the choices and payloads a target needs,
// with the values of any kind that several targets draw from it; fuzzCheck: stops the process on
// a broken promise so that the fuzzer keeps the input; and the small checks and set-up steps the
// targets share.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data.h"
#include "platform/date.h"
#include "platform/system_log.h"
#include "platform/value.h"

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // 0 once the input is used up, so that every input means something.
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::uint64_t integer(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | byte();
    return value;
  }
  // Eight bytes taken as the bits of a double, so that NaN, infinities and subnormals come up.
  double real() {
    const std::uint64_t bits = integer(8);
    double number;
    std::memcpy(&number, &bits, sizeof number);
    return number;
  }
  // A run of bytes whose length comes from the byte before it.
  std::string shortText() { return text(byte()); }
  std::string text(std::size_t length) {
    if (length > size_) length = size_;
    std::string taken(reinterpret_cast<const char*>(data_), length);
    data_ += length;
    size_ -= length;
    return taken;
  }
  std::string rest() { return text(size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

inline platform::Data dataOf(const std::uint8_t* data, std::size_t size) {
  return platform::Data(data, size);
}

// A value of one of the kinds a database column holds, for selectors 0 to 3: null, integer,
// real, text. Other selectors give none, for the caller's own kinds (blobs of the length it
// chooses, small numbers).
inline std::optional<platform::Value> columnValue(FuzzInput& input, unsigned selector) {
  switch (selector) {
  case 0:
    return platform::Value();
  case 1:
    return platform::Value(static_cast<std::int64_t>(input.integer(8)));
  case 2:
    return platform::Value(input.real());
  case 3:
    return platform::Value(input.shortText());
  default:
    return std::nullopt;
  }
}

// How anyValue draws a value: the kinds every target's values come in, and what a target adds.
struct ValueShape {
  // Containers hold at most this many entries.
  int maxEntries = 3;
  // Whether null comes up (a property list holds none).
  bool nulls = false;
  // Dictionary keys; any short text when unset.
  std::function<std::string(FuzzInput&)> key = {};
  // A target's own kinds (the members one of its readers looks at, texts of its own lengths),
  // drawn for one selector more, with the depth left.
  std::function<platform::Value(FuzzInput&, int depth)> own = {};
};

// A value of any kind, containers nested at most `depth` deep: texts of any bytes and of any
// length up to 64 KiB, numbers at their edges, small whole numbers, dates of any reals.
inline platform::Value anyValue(FuzzInput& in, int depth, const ValueShape& shape = {}) {
  const unsigned kinds = shape.own ? 12 : 11;
  const unsigned selector = in.byte() % (kinds + (shape.nulls ? 1 : 0));
  if (selector == kinds) return platform::Value();
  const auto entries = [&] { return depth > 0 ? in.byte() % (shape.maxEntries + 1) : 0; };
  switch (selector) {
  case 0:
    return platform::Value(in.byte() % 2 == 1);
  case 1:
    return platform::Value(static_cast<std::int64_t>(in.integer(8)));
  case 2:
    return platform::Value(static_cast<std::uint64_t>(in.integer(8)));
  case 3:
    return platform::Value(in.real());
  case 4:
    return platform::Value(in.shortText());
  case 5:
    return platform::Value(in.text(in.integer(2)));
  case 6:
    return platform::Value(platform::Data::fromString(in.shortText()));
  case 7:
    return platform::Value(platform::Date::fromTimeIntervalSinceReferenceDate(in.real()));
  case 8:
    return platform::Value(static_cast<std::int64_t>(static_cast<std::int8_t>(in.byte())));
  case 9: {
    platform::Array array;
    for (int n = entries(); n > 0; --n) array.push_back(anyValue(in, depth - 1, shape));
    return platform::Value(std::move(array));
  }
  case 10: {
    platform::Dictionary dictionary;
    for (int n = entries(); n > 0; --n) {
      std::string key = shape.key ? shape.key(in) : in.shortText();
      dictionary.set(std::move(key), anyValue(in, depth - 1, shape));
    }
    return platform::Value(std::move(dictionary));
  }
  default:
    return shape.own(in, depth);
  }
}

// For a reading that may be missing but, when there, must be a finite number.
inline bool finiteOrAbsent(const std::optional<double>& number) {
  return !number || std::isfinite(*number);
}

// A column value of any kind, blobs included.
inline platform::Value anyColumnValue(FuzzInput& input) {
  const unsigned selector = input.byte() % 6;
  if (auto value = columnValue(input, selector)) return *value;
  if (selector == 4) return platform::Value(platform::Data::fromString(input.shortText()));
  return platform::Value(static_cast<std::int64_t>(input.byte()));
}

// Drops the system log's lines: what a target's readers log about refused input is not the point
// of the target, and writing it slows every input down.
inline void silenceSystemLog() {
  platform::SystemLog::setCaptureSink([](const platform::SystemLog::Entry&) {});
}

// Aborts with the broken promise, which both libFuzzer and the corpus replay report as a
// failure of the current input.
inline void fuzzCheck(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

}  // namespace fuzz
