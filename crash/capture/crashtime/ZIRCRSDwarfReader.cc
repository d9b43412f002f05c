/*
 * Copies DWARF bytes out of a section through a bounded cursor and decodes fixed-width
 * little-endian, LEB128, C-string and DW_EH_PE-encoded values from them. Each read goes through
 * dwarfRead. If the section's reader is a read-ahead reader and the window that served its
 * previous read holds the bytes, they are copied from there. Otherwise the call goes through the
 * reader, or to ZIRCRSReadMemory when the reader is null. ZIRCRSDwarfReadAheadSection makes
 * readAheadRead the section's reader, so cursor reads are served from ZIRCRSDwarfReadAhead's
 * windows, and a miss refills the least recently used one. A cursor's failed flag stays set, so
 * once one read fails every later read through that cursor fails too. The variable-length decoders
 * read on a copy of the cursor and move it only on success.
 */
#include "crash/capture/crashtime/ZIRCRSDwarfReader.h"

#include <unistd.h>

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

// Bit 7 of a DW_EH_PE encoding: the decoded value is the address of the 8-byte result, which is
// read through the cursor's reader.
constexpr std::uint8_t kDwarfEncodingIndirect = 0x80;

// Declared ahead so that readFromLastWindow can recognise a read-ahead reader by comparing its
// read function with this one.
bool readAheadRead(const void* context, std::uintptr_t address, void* destination,
                   std::size_t length);

// A read that the window of the read before holds, without the call through the reader: the
// programs and the fields of the records are read a byte or a few at a time, one after the
// other, and this is all that most of those reads cost.
[[gnu::always_inline]] inline bool readFromLastWindow(const ZIRCRSBinaryImageReader* reader,
                                                      std::uintptr_t address, void* destination,
                                                      std::size_t length) {
  // Only a reader whose function is readAheadRead has a ZIRCRSDwarfReadAhead as its context; any
  // other reader takes the call.
  if (reader == nullptr || reader->read != readAheadRead) return false;
  auto* ahead = static_cast<ZIRCRSDwarfReadAhead*>(const_cast<void*>(reader->context));
  ZIRCRSDwarfWindow& window = ahead->windows[ahead->last];
  const std::uintptr_t offset = address - window.start;
  // The offset may wrap when address is below start, which the first test discards. An empty
  // window fails too, since no offset is below 0. Example: start 0x1000, length 2048, a 4-byte
  // read at 0x17FE gives offset 2046, which leaves 2 bytes, so the read goes through the reader.
  if (address < window.start || offset >= window.length || window.length - offset < length) {
    return false;
  }
  // Stamping the use keeps this window from being taken as the least recently used one at the next
  // refill.
  window.lastUse = ++ahead->uses;
  std::memcpy(destination, window.bytes + offset, length);
  return true;
}

// Kept out of line, so only the window check is inlined at each read site.
[[gnu::noinline]] bool dwarfReadThroughReader(const ZIRCRSBinaryImageReader* reader,
                                              std::uintptr_t address, void* destination,
                                              std::size_t length) {
  // A null reader means this process's live memory.
  if (reader == nullptr) return ZIRCRSReadMemory(address, destination, length);
  // A reader with no read function fails every read.
  return reader->read != nullptr && reader->read(reader->context, address, destination, length);
}

[[gnu::always_inline]] inline bool dwarfRead(const ZIRCRSBinaryImageReader* reader,
                                             std::uintptr_t address, void* destination,
                                             std::size_t length) {
  return readFromLastWindow(reader, address, destination, length) ||
         dwarfReadThroughReader(reader, address, destination, length);
}

// length bytes at the cursor, which moves past them; the end is never passed.
[[gnu::always_inline]] inline bool cursorRead(ZIRCRSDwarfCursor* cursor, void* destination,
                                              std::size_t length) {
  // position > end is tested before end - position, so the unsigned subtraction cannot wrap.
  if (cursor->failed || cursor->position > cursor->end || cursor->end - cursor->position < length ||
      !dwarfRead(cursor->reader, cursor->position, destination, length)) {
    cursor->failed = true;
    return false;
  }
  // The position moves only on success, so a failed read leaves it where it was.
  cursor->position += length;
  return true;
}

// Bytes are assembled low byte first, whatever the host's byte order. A failed read gives 0.
template <typename T> [[gnu::always_inline]] inline T readLittleEndian(ZIRCRSDwarfCursor* cursor) {
  std::uint8_t bytes[sizeof(T)] = {};
  if (cursor == nullptr || !cursorRead(cursor, bytes, sizeof bytes)) return 0;
  std::uint64_t value = 0;
  // Example: bytes 0x34 0x12 read as a uint16 give 0x1234.
  for (std::size_t i = 0; i < sizeof bytes; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return static_cast<T>(value);
}

}  // namespace

// ---- Read-ahead ------------------------------------------------------------------------------

namespace {

// The reader's refusals come at page boundaries at the finest: 4096 is the smallest page size,
// and a larger page's boundaries are among its multiples.
constexpr std::uintptr_t kDwarfPageSize = 4096;
// Where a refill starts: at most this far before the read, never before its page (a window
// does not begin in a page the read itself does not touch).
constexpr std::uintptr_t kDwarfWindowAlignment = kZIRCRSDwarfWindowSize / 2;
// The alignment must divide the page size, so a refill rounded down never starts in an earlier
// page than the read's own. It must also be a power of two, so masking rounds down. With 2048-byte
// windows it is 1024.
static_assert(kDwarfWindowAlignment <= kDwarfPageSize &&
              (kDwarfWindowAlignment & (kDwarfWindowAlignment - 1)) == 0);

bool readAheadRead(const void* context, std::uintptr_t address, void* destination,
                   std::size_t length) {
  auto* ahead = static_cast<ZIRCRSDwarfReadAhead*>(const_cast<void*>(context));
  // With a null section reader every read goes through the windows, not only the reads within
  // [start, end).
  const bool live = ahead->reader == nullptr;
  const bool inSection =
      address >= ahead->start && address < ahead->end && ahead->end - address >= length;
  // These reads bypass the windows: empty reads, reads over half a window, reads outside the
  // section of another reader, invalid pointers and wrapping ranges. The length limit ensures a
  // refill holds the whole read: rounding down adds at most 1023 bytes, and 1023 + 1024 < 2048.
  if (length == 0 || length > kDwarfWindowAlignment || (!live && !inSection) ||
      !ZIRCRSPointerIsValid(address) || address + length < address) {
    if (!live) return dwarfRead(ahead->reader, address, destination, length);
    // For live memory the prefix read must return every byte asked for.
    return length != 0 && ZIRCRSReadMemoryPrefix(ZIRCRSDwarfReadAheadProcess(ahead), address,
                                                 destination, length) == length;
  }
  // True when the window covers all of [address, address + length). The start is compared first so
  // the subtraction cannot wrap.
  const auto holds = [address, length](const ZIRCRSDwarfWindow& window) {
    return window.length != 0 && address >= window.start &&
           address - window.start < window.length &&
           window.length - (address - window.start) >= length;
  };
  // A record's fields are read one after the other: mostly from the window read last.
  ZIRCRSDwarfWindow* window = &ahead->windows[ahead->last];
  // The least recently used window is tracked during the scan in case no window holds the read.
  // The scan stops at the first window that does.
  ZIRCRSDwarfWindow* oldest = &ahead->windows[0];
  if (!holds(*window)) {
    window = nullptr;
    for (ZIRCRSDwarfWindow& candidate : ahead->windows) {
      if (holds(candidate)) {
        window = &candidate;
        break;
      }
      if (candidate.lastUse < oldest->lastUse) oldest = &candidate;
    }
  }
  if (window == nullptr) {
    window = oldest;
    // Emptied before the refill, so a refill that fails leaves no stale bytes under the old start.
    window->length = 0;
    // Rounds down to a multiple of 1024. Example: a read at 0x5A38 refills from 0x5800.
    std::uintptr_t from = address & ~(kDwarfWindowAlignment - 1);
    if (live) {
      // One read, which keeps what lies before an unreadable page: the window is good when it
      // holds the read's bytes.
      const std::size_t got = ZIRCRSReadMemoryPrefix(ZIRCRSDwarfReadAheadProcess(ahead), from,
                                                     window->bytes, kZIRCRSDwarfWindowSize);
      // A prefix that stops before the end of the read's own bytes fails the read, and the window
      // stays empty.
      if (got < address - from + length) return false;
      window->start = from;
      window->length = got;
    } else {
      // A window that would run into an unreadable page must not fail the bytes before it: then
      // up to the page's end, and at last the read's own bytes, which may cross into the next
      // page.
      if (from < ahead->start) from = ahead->start;
      // from is at most address, and address is below end, so room is at least 1.
      const std::size_t room = ahead->end - from;
      const std::size_t full = room < kZIRCRSDwarfWindowSize ? room : kZIRCRSDwarfWindowSize;
      // Example: for from 0x5C00, 4096 - 0xC00 = 1024 bytes remain to the page's end.
      const std::size_t toPageEnd = kDwarfPageSize - (from & (kDwarfPageSize - 1));
      const std::size_t needed = address - from + length;
      const std::size_t withinPage = toPageEnd < full ? toPageEnd : full;
      bool filled = false;
      if (dwarfRead(ahead->reader, from, window->bytes, full)) {
        window->length = full;
        filled = true;
      } else if (withinPage < full && withinPage >= needed &&
                 dwarfRead(ahead->reader, from, window->bytes, withinPage)) {
        window->length = withinPage;
        filled = true;
      } else if (dwarfRead(ahead->reader, address, window->bytes, length)) {
        from = address;
        window->length = length;
        filled = true;
      }
      if (!filled) return false;
      window->start = from;
    }
  }
  window->lastUse = ++ahead->uses;
  // Recorded so that readFromLastWindow and the next miss try this window first.
  ahead->last = static_cast<std::size_t>(window - ahead->windows);
  std::memcpy(destination, window->bytes + (address - window->start), length);
  return true;
}

// The use counts restart too, so the least recently used order starts over.
void forgetWindows(ZIRCRSDwarfReadAhead* ahead) {
  for (ZIRCRSDwarfWindow& window : ahead->windows) {
    window.length = 0;
    window.lastUse = 0;
  }
  ahead->uses = 0;
  ahead->last = 0;
}

}  // namespace

bool ZIRCRSDwarfRead(const ZIRCRSBinaryImageReader* reader, std::uintptr_t address,
                     void* destination, std::size_t length) {
  return dwarfRead(reader, address, destination, length);
}

// Same bounds rule as cursorRead, without a read. The 64-bit length is compared against end -
// position before it is added.
bool ZIRCRSDwarfCursorSkip(ZIRCRSDwarfCursor* cursor, std::uint64_t length) {
  if (cursor->failed || cursor->position > cursor->end || cursor->end - cursor->position < length) {
    cursor->failed = true;
    return false;
  }
  cursor->position += length;
  return true;
}

pid_t ZIRCRSDwarfReadAheadProcess(ZIRCRSDwarfReadAhead* ahead) {
  // 0 means the id is not taken yet, so getpid runs at most once per ahead that stays nonzero.
  if (ahead->process == 0) ahead->process = ::getpid();
  return ahead->process;
}

ZIRCRSDwarfSection ZIRCRSDwarfReadAheadSection(ZIRCRSDwarfReadAhead* ahead,
                                               const ZIRCRSDwarfSection& section) {
  // Live memory holds the same bytes at an address from one image to the next; another reader's
  // addresses may mean anything.
  if (ahead->self.read != readAheadRead || ahead->reader != nullptr || section.reader != nullptr) {
    forgetWindows(ahead);
  }
  // self's context is ahead, so readAheadRead finds the state. The returned section points at
  // self, so cursors made on it read through the windows.
  ahead->self = {readAheadRead, ahead};
  ahead->reader = section.reader;
  ahead->start = section.start;
  ahead->end = section.end;
  return {section.start, section.end, &ahead->self};
}

void ZIRCRSDwarfReadAheadForget(ZIRCRSDwarfReadAhead* ahead, std::uintptr_t start,
                                std::uintptr_t end) {
  if (ahead == nullptr) return;
  for (ZIRCRSDwarfWindow& window : ahead->windows) {
    // A half-open overlap test of [window.start, window.start + length) with [start, end).
    if (window.length != 0 && window.start < end && start < window.start + window.length) {
      window.length = 0;
    }
  }
}

// ---- Readers ---------------------------------------------------------------------------------

ZIRCRSDwarfCursor ZIRCRSDwarfCursorAt(const ZIRCRSDwarfSection& section, std::uintptr_t position) {
  // The cursor may read up to the section's end and uses the section's reader.
  ZIRCRSDwarfCursor cursor{position, section.end, section.reader, false};
  // A cursor failed from the start makes every read through it fail.
  cursor.failed =
      position < section.start || position > section.end || !ZIRCRSPointerIsValid(position);
  return cursor;
}

std::uint8_t ZIRCRSReadU8Advance(ZIRCRSDwarfCursor* cursor) {
  return readLittleEndian<std::uint8_t>(cursor);
}

std::uint16_t ZIRCRSReadU16Advance(ZIRCRSDwarfCursor* cursor) {
  return readLittleEndian<std::uint16_t>(cursor);
}

std::uint32_t ZIRCRSReadU32Advance(ZIRCRSDwarfCursor* cursor) {
  return readLittleEndian<std::uint32_t>(cursor);
}

std::uint64_t ZIRCRSReadU64Advance(ZIRCRSDwarfCursor* cursor) {
  return readLittleEndian<std::uint64_t>(cursor);
}

std::uint64_t ZIRCRSReadUleb128Advance(ZIRCRSDwarfCursor* cursor) {
  if (cursor == nullptr) return 0;
  // Read on a copy, so that a value cut off by the end leaves the cursor where it was.
  ZIRCRSDwarfCursor probe = *cursor;
  std::uint64_t result = 0;
  // Reads at most 8 bytes (shifts 0 to 49). Example: 0xE5 0x8E 0x26 gives 0x65 + (0x0E << 7) +
  // (0x26 << 14) = 624485.
  for (unsigned shift = 0; shift < 56; shift += 7) {
    std::uint8_t byte = 0;
    if (!cursorRead(&probe, &byte, 1)) {
      cursor->failed = true;
      return 0;
    }
    result |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) break;
  }
  *cursor = probe;
  return result;
}

std::int64_t ZIRCRSReadSleb128Advance(ZIRCRSDwarfCursor* cursor) {
  if (cursor == nullptr) return 0;
  ZIRCRSDwarfCursor probe = *cursor;
  std::uint64_t result = 0;
  unsigned shift = 0;
  std::uint8_t byte = 0;
  do {
    if (!cursorRead(&probe, &byte, 1)) {
      cursor->failed = true;
      return 0;
    }
    result |= std::uint64_t{byte & 0x7Fu} << shift;
    shift += 7;
  } while ((byte & 0x80) != 0 && shift < 56);
  // Example: the single byte 0x7F gives 0x7F with shift 7; bit 6 is set, so the bits from 7 up are
  // filled, giving -1.
  if ((byte & 0x40) != 0) result |= ~std::uint64_t{0} << shift;
  *cursor = probe;
  return static_cast<std::int64_t>(result);
}

bool ZIRCRSReadCStringAdvance(ZIRCRSDwarfCursor* cursor, char* text, std::size_t capacity) {
  if (cursor == nullptr) return false;
  if (text == nullptr || capacity == 0) {
    cursor->failed = true;
    return false;
  }
  ZIRCRSDwarfCursor probe = *cursor;
  // At most capacity bytes are read, NUL included, so text holds up to capacity - 1 characters.
  for (std::size_t i = 0; i < capacity; ++i) {
    if (!cursorRead(&probe, &text[i], 1)) break;
    if (text[i] == '\0') {
      *cursor = probe;
      return true;
    }
  }
  // On failure the text is emptied and the cursor is marked failed but does not move.
  text[0] = '\0';
  cursor->failed = true;
  return false;
}

std::uint64_t ZIRCRSReadInitialLengthAdvance(ZIRCRSDwarfCursor* cursor) {
  const std::uint32_t length = ZIRCRSReadU32Advance(cursor);
  // 0xFFFFFFFF marks a 64-bit length in the next 8 bytes.
  if (length == 0xFFFFFFFF) return ZIRCRSReadU64Advance(cursor);
  return length;
}

std::uint64_t ZIRCRSParseAddressWithEncodingAndAdvance(ZIRCRSDwarfCursor* cursor,
                                                       std::uint8_t encoding) {
  // Checked before the cursor, so omit gives 0 even with a null cursor.
  if (encoding == kZIRCRSDwarfEncodingOmit) return 0;
  if (cursor == nullptr) return kZIRCRSDwarfInvalidAddress;
  // The field's own address is the base of a 0x10-relative value.
  const std::uintptr_t start = cursor->position;
  std::uint64_t value = 0;
  // The low nibble is the value's format; 0x0 and 0x4 both read 8 bytes.
  switch (encoding & 0x0F) {
  case 0x0:
  case 0x4:
    value = ZIRCRSReadU64Advance(cursor);
    break;
  case 0x1:
    value = ZIRCRSReadUleb128Advance(cursor);
    break;
  case 0x2:
    value = ZIRCRSReadU16Advance(cursor);
    break;
  case 0x3:
    value = ZIRCRSReadU32Advance(cursor);
    break;
  case 0x9:
    value = static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(cursor));
    break;
  case 0xA:
    // Sign-extended: 0xFFFE becomes -2, 0xFFFFFFFFFFFFFFFE.
    value = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int16_t>(ZIRCRSReadU16Advance(cursor))));
    break;
  case 0xB:
    value = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(ZIRCRSReadU32Advance(cursor))));
    break;
  case 0xC:
    value = ZIRCRSReadU64Advance(cursor);
    break;
  default:
    ZIRCRSSDKLogWarn("Unhandled: encoding 0x%02x\n", static_cast<unsigned>(encoding));
    return kZIRCRSDwarfInvalidAddress;
  }
  // Also catches a cursor that had already failed before this call.
  if (cursor->failed) return kZIRCRSDwarfInvalidAddress;
  switch (encoding & 0x70) {
  case 0x00:
    break;
  case 0x10:
    // Example: an sdata4 of 0xFFFFFF00 that began at 0x2000 gives -256 + 0x2000 = 0x1F00, by
    // unsigned wrap.
    value += start;
    break;
  default:
    ZIRCRSSDKLogWarn("Unhandled: relative encoding 0x%02x\n", static_cast<unsigned>(encoding));
    return kZIRCRSDwarfInvalidAddress;
  }
  if ((encoding & kDwarfEncodingIndirect) != 0) {
    std::uint64_t target = 0;
    // A zero address counts as a failure. The target is read through the cursor's reader and is
    // not bounded by the cursor's end.
    if (value == 0 || !dwarfRead(cursor->reader, value, &target, sizeof target)) {
      return kZIRCRSDwarfInvalidAddress;
    }
    value = target;
  }
  return value;
}
