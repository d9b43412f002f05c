// Call-frame tables written byte by byte for the tests of the DWARF step: Bytes (little-endian
// values, LEB128, texts, expression blocks), SectionBytes (records laid out at fixed addresses,
// as in an image's section, with the compilers' CIE and FDEs of functions), and DwarfLogTest, a
// fixture whose diagnostic log the cases read line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSDwarfReader.h"
#include "crash/capture/crashtime/ZIRCRSDwarfRecords.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "tests/support/temp_home.h"

namespace crash_test_support {

inline std::uintptr_t addressOf(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

// Little-endian bytes of records, programs and expressions.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}

  Bytes& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Bytes& u16(std::uint16_t value) { return little(value, 2); }
  Bytes& u32(std::uint32_t value) { return little(value, 4); }
  Bytes& u64(std::uint64_t value) { return little(value, 8); }
  Bytes& uleb(std::uint64_t value) {
    do {
      std::uint8_t byte = value & 0x7F;
      value >>= 7;
      bytes_.push_back(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
    return *this;
  }
  Bytes& sleb(std::int64_t value) {
    for (;;) {
      const std::uint8_t byte = value & 0x7F;
      value >>= 7;
      const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
      bytes_.push_back(done ? byte : byte | 0x80);
      if (done) return *this;
    }
  }
  // With its NUL.
  Bytes& text(const char* text) {
    bytes_.insert(bytes_.end(), text, text + std::strlen(text) + 1);
    return *this;
  }
  Bytes& append(const Bytes& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    return *this;
  }
  // An expression block: its ULEB128 length, then the opcodes.
  static Bytes block(const Bytes& opcodes) { return Bytes().uleb(opcodes.size()).append(opcodes); }

  std::size_t size() const { return bytes_.size(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  Bytes& little(std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

// Records laid out at fixed addresses, as in an image's section; the section covers what was put.
class SectionBytes {
 public:
  std::uintptr_t here() const { return addressOf(storage_) + size_; }
  std::uintptr_t put(const Bytes& bytes) {
    const std::uintptr_t at = here();
    std::memcpy(storage_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return at;
  }
  void patch(std::uintptr_t at, const Bytes& bytes) {
    std::memcpy(storage_ + (at - addressOf(storage_)), bytes.data(), bytes.size());
  }
  ZIRCRSDwarfSection section() const { return {addressOf(storage_), here(), nullptr}; }

  // A CIE (code alignment 1, data alignment -8, return address in 16) with this augmentation,
  // its data (length added for a "z" augmentation) and program.
  std::uintptr_t putCIE(const char* augmentation, const Bytes& augmentationData,
                        const Bytes& program, std::uint8_t version = 1) {
    Bytes body;
    body.u32(0).u8(version).text(augmentation).uleb(1).sleb(-8);
    if (version == 1) {
      body.u8(16);
    } else {
      body.uleb(16);
    }
    if (augmentation[0] == 'z') body.uleb(augmentationData.size()).append(augmentationData);
    body.append(program);
    return put(Bytes().u32(body.size()).append(body));
  }
  // The CIE of the x86_64 compilers: "zR" with pc-relative 4-byte pointers, CFA = rsp + 8 and
  // the return address at CFA - 8, and anything added to its program.
  std::uintptr_t putStandardCIE(const Bytes& more = {}) {
    return putCIE("zR", {0x1B}, Bytes{0x0C, 7, 8, 0x90, 1}.append(more));
  }
  // The record of a function at here() + 0x10000, 0x40 bytes long: the compilers' CIE with
  // cieProgram added to its program, and an FDE with fdeProgram. False when it does not parse.
  bool putStandardRecord(const Bytes& cieProgram, const Bytes& fdeProgram,
                         ZIRCRSDwarfRecord* record, std::uintptr_t* function) {
    *function = here() + 0x10000;
    const std::uintptr_t cie = putStandardCIE(cieProgram);
    const std::uintptr_t fde = putFDE(cie, *function, 0x40, fdeProgram);
    return ZIRCRSDwarfRecordAtEHFrameOffset(record, cie, fde - cie, section());
  }
  // An FDE of a "zR" CIE for the function at start.
  std::uintptr_t putFDE(std::uintptr_t cie, std::uintptr_t start, std::uint32_t range,
                        const Bytes& program) {
    const std::uintptr_t at = here();
    Bytes body;
    body.u32(static_cast<std::uint32_t>(at + 4 - cie))
        .u32(static_cast<std::uint32_t>(start - (at + 8)))
        .u32(range)
        .uleb(0)
        .append(program);
    return put(Bytes().u32(body.size()).append(body));
  }

 private:
  alignas(8) std::uint8_t storage_[4096] = {};
  std::size_t size_ = 0;
};

inline ZIRCRSDwarfCursor cursorOver(const Bytes& bytes) {
  return {addressOf(bytes.data()), addressOf(bytes.data()) + bytes.size(), nullptr, false};
}

class DwarfLogTest : public testing_support::TemporaryHomeTest {
 protected:
  // The cases read the step's own trace: each instruction, rule and opcode.
  DwarfLogTest() { log_.writable().internalLogging.logLevel = ZIRCRSInternalLogLevelTrace; }

  // What the log gained since the last call.
  std::string newLog() {
    const std::string all = log_.contents();
    const std::string added = all.substr(logMark_);
    logMark_ = all.size();
    return added;
  }

  DiagnosticLogScope log_{home_.path()};
  std::size_t logMark_ = 0;
};

}  // namespace crash_test_support
