// OutputStream: a sink that takes bytes in writes that may take fewer than offered, and
// MemoryOutputStream, the one that collects them in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/data.h"

namespace platform {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void open() = 0;
  virtual void close() = 0;
  // The number of bytes taken (possibly fewer than offered), or -1 on an error (a stream that
  // is not open, for one).
  virtual long write(const std::uint8_t* bytes, std::size_t length) = 0;
};

// Takes every byte while open; the bytes stay readable after close.
class MemoryOutputStream : public OutputStream {
 public:
  void open() override { open_ = true; }
  void close() override { open_ = false; }
  long write(const std::uint8_t* bytes, std::size_t length) override {
    if (!open_) return -1;
    data_.append(bytes, length);
    return static_cast<long>(length);
  }

  const Data& data() const { return data_; }

 private:
  bool open_ = false;
  Data data_;
};

}  // namespace platform
