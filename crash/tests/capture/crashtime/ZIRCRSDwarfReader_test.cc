// The readers of the DWARF step: fixed-width and LEB128 values, texts and DW_EH_PE-encoded
// pointers, none of which reads past its cursor's end, and the read-ahead windows, which read what
// the section's own reader reads around an unreadable page.
#include "crash/capture/crashtime/ZIRCRSDwarfReader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/tests/dwarf_test_bytes.h"

namespace zircrs_dwarf_reader_test {

using crash_test_support::addressOf;
using crash_test_support::Bytes;
using crash_test_support::cursorOver;
using ::testing::HasSubstr;

class ZIRCRSDwarfReaderTest : public crash_test_support::DwarfLogTest {};

TEST_F(ZIRCRSDwarfReaderTest, ReadersDecodeLittleEndianAndLEB128Values) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t (*read)(ZIRCRSDwarfCursor*);
    std::uint64_t expected;
    std::size_t consumed;
  } const cases[] = {
      {"uleb 624485", {0xE5, 0x8E, 0x26}, ZIRCRSReadUleb128Advance, 624485, 3},
      {"uleb 2^35",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       ZIRCRSReadUleb128Advance,
       std::uint64_t{1} << 35,
       6},
      {"uleb stops after 8 bytes",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       ZIRCRSReadUleb128Advance,
       (std::uint64_t{1} << 56) - 1,
       8},
      {"sleb -1",
       {0x7F},
       [](ZIRCRSDwarfCursor* c) { return static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(c)); },
       ~std::uint64_t{0},
       1},
      {"sleb -2^35",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x7F},
       [](ZIRCRSDwarfCursor* c) { return static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(c)); },
       static_cast<std::uint64_t>(-(std::int64_t{1} << 35)),
       6},
      {"sleb 63",
       {0x3F},
       [](ZIRCRSDwarfCursor* c) { return static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(c)); },
       63,
       1},
      {"u16",
       {0x34, 0x12, 0xFF},
       [](ZIRCRSDwarfCursor* c) -> std::uint64_t { return ZIRCRSReadU16Advance(c); },
       0x1234,
       2},
      {"u32",
       {0x78, 0x56, 0x34, 0x12},
       [](ZIRCRSDwarfCursor* c) -> std::uint64_t { return ZIRCRSReadU32Advance(c); },
       0x12345678,
       4},
      {"u64", {8, 7, 6, 5, 4, 3, 2, 1}, ZIRCRSReadU64Advance, 0x0102030405060708, 8},
      {"initial length", {0x10, 0, 0, 0}, ZIRCRSReadInitialLengthAdvance, 16, 4},
      {"64-bit initial length",
       {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 0, 0},
       ZIRCRSReadInitialLengthAdvance,
       0x100000001,
       12},
  };
  // Each case reads from a fresh cursor over its own bytes, so one case's failure or position
  // cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // cursorOver spans exactly the case's bytes; the cursor's end is their end.
    ZIRCRSDwarfCursor cursor = cursorOver(c.bytes);
    // For "uleb 624485": 0x65 + (0x0E << 7) + (0x26 << 14) = 101 + 1792 + 622592 = 624485, and the
    // clear top bit of 0x26 ends the value after three bytes.
    EXPECT_EQ(c.read(&cursor), c.expected);
    EXPECT_FALSE(cursor.failed);
    // Bytes consumed are counted from the start of the data, so a reader that stops early or runs
    // on fails here even when its value is right. In "uleb stops after 8 bytes", eight payloads of
    // 0x7F give 2^56 - 1 and the ninth byte is left unread.
    EXPECT_EQ(cursor.position - addressOf(c.bytes.data()), c.consumed);
  }
}

TEST_F(ZIRCRSDwarfReaderTest, ReadersNeverPassTheirEnd) {
  // Each value runs one byte past the end of its range.
  const Bytes bytes = {0x80, 0x80, 0x01, 'a', 'b', 'c'};
  // Each case reads through a cursor over only `length` bytes starting at `from`, so the value it
  // begins needs one byte more than the range holds.
  struct Case {
    const char* name;
    std::size_t from;
    std::size_t length;
    // The expected value goes inside each lambda because the readers return different types.
    void (*read)(ZIRCRSDwarfCursor*);
  } const cases[] = {
      {"uleb", 0, 2, [](ZIRCRSDwarfCursor* c) { EXPECT_EQ(ZIRCRSReadUleb128Advance(c), 0u); }},
      {"sleb", 0, 2, [](ZIRCRSDwarfCursor* c) { EXPECT_EQ(ZIRCRSReadSleb128Advance(c), 0); }},
      {"u32", 0, 3, [](ZIRCRSDwarfCursor* c) { EXPECT_EQ(ZIRCRSReadU32Advance(c), 0u); }},
      {"text without its NUL", 3, 3,
       [](ZIRCRSDwarfCursor* c) {
         // Large enough for "abc" and its NUL, so the only reason to fail is the range ending
         // before the NUL.
         char text[8];
         EXPECT_FALSE(ZIRCRSReadCStringAdvance(c, text, sizeof text));
         // After a failed read the output buffer holds the empty text, never the partial "abc".
         EXPECT_STREQ(text, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uintptr_t start = addressOf(bytes.data()) + c.from;
    // The cursor has null as its third field and starts out not failed.
    ZIRCRSDwarfCursor cursor{start, start + c.length, nullptr, false};
    c.read(&cursor);
    EXPECT_TRUE(cursor.failed);
    // A failed read leaves the position where it started rather than at the end of the range.
    EXPECT_EQ(cursor.position, start);
    // The failure sticks: a later read that would fit fails too.
    EXPECT_EQ(ZIRCRSReadU8Advance(&cursor), 0u);
  }

  // A text longer than the place for it is refused.
  const Bytes longText = Bytes().text("zPLRSzPLRSzPLRSz");
  // The text is 16 characters plus its NUL, which the test expects not to fit in
  // kZIRCRSDwarfAugmentationCapacity bytes.
  ZIRCRSDwarfCursor cursor = cursorOver(longText);
  char text[kZIRCRSDwarfAugmentationCapacity];
  EXPECT_FALSE(ZIRCRSReadCStringAdvance(&cursor, text, sizeof text));
  const Bytes shortText = Bytes().text("zR").u8(0x1B);
  cursor = cursorOver(shortText);
  EXPECT_TRUE(ZIRCRSReadCStringAdvance(&cursor, text, sizeof text));
  EXPECT_STREQ(text, "zR");
  // Reading the text consumed its NUL too, so the next byte is the 0x1B that follows it.
  EXPECT_EQ(ZIRCRSReadU8Advance(&cursor), 0x1B);
}

// ZIRCRSParseAddressWithEncodingAndAdvance is checked both for its result and for how many bytes
// it consumes.
TEST_F(ZIRCRSDwarfReaderTest, PointerEncodings) {
  const std::uint64_t target = 0x1122334455667788;
  struct Case {
    const char* name;
    std::uint8_t encoding;
    Bytes bytes;
    // Added to the address of the bytes (pc-relative values), or the value itself.
    bool relative;
    std::uint64_t expected;
    // Unhandled encodings still consume their value's bytes, as "datarel" (4) and "aligned" (8)
    // show. Only the unknown format 0x5 and "omit" consume none.
    std::size_t consumed;
  } cases[] = {
      {"absolute pointer", 0x00, Bytes().u64(0xABCDEF0123), false, 0xABCDEF0123, 8},
      {"uleb", 0x01, {0xE5, 0x8E, 0x26}, false, 624485, 3},
      {"udata2", 0x02, {0xFE, 0xFF}, false, 0xFFFE, 2},
      {"sdata2", 0x0A, {0xFE, 0xFF}, false, ~std::uint64_t{1}, 2},
      {"udata4", 0x03, {0xFC, 0xFF, 0xFF, 0xFF}, false, 0xFFFFFFFC, 4},
      {"sleb", 0x09, {0x7F}, false, ~std::uint64_t{0}, 1},
      {"pcrel sdata4 backwards",
       0x1B,
       {0xF0, 0xFF, 0xFF, 0xFF},
       true,
       static_cast<std::uint64_t>(-16),
       4},
      {"pcrel udata8", 0x14, Bytes().u64(0x40), true, 0x40, 8},
      {"omit", 0xFF, {1, 2}, false, 0, 0},
      {"datarel is not handled", 0x3B, {0, 0, 0, 0}, false, kZIRCRSDwarfInvalidAddress, 4},
      {"aligned is not handled", 0x50, Bytes().u64(0), false, kZIRCRSDwarfInvalidAddress, 8},
      {"format 0x5 is not handled", 0x05, {0}, false, kZIRCRSDwarfInvalidAddress, 0},
      {"indirect through a zero address", 0x80, Bytes().u64(0), false, kZIRCRSDwarfInvalidAddress,
       8},
      {"indirect", 0x80, Bytes().u64(addressOf(&target)), false, target, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRCRSDwarfCursor cursor = cursorOver(c.bytes);
    // For "pcrel sdata4 backwards", 0xFFFFFFF0 sign-extends to -16, so the expected value is the
    // bytes' own address minus 16.
    const std::uint64_t expected = c.relative ? addressOf(c.bytes.data()) + c.expected : c.expected;
    EXPECT_EQ(ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, c.encoding), expected);
    EXPECT_EQ(cursor.position - addressOf(c.bytes.data()), c.consumed);
  }
  // A null cursor yields the invalid address instead of being read.
  EXPECT_EQ(ZIRCRSParseAddressWithEncodingAndAdvance(nullptr, 0x1B), kZIRCRSDwarfInvalidAddress);
  const std::string log = newLog();
  // The unhandled cases above must have written log lines with these texts.
  EXPECT_THAT(log, HasSubstr("] Unhandled: relative encoding 0x"));
  EXPECT_THAT(log, HasSubstr("] Unhandled: encoding 0x"));
}

// Pages mapped for the test: the first and the third readable and filled with a pattern, the
// second unreadable, as a gap between an image's segments is.
class PagesWithAHole {
 public:
  // The mapping spans three pages. Its pattern i * 7 + 3 makes nearby 8-byte reads differ, so a
  // read from a wrong offset shows. The middle page then loses all access.
  PagesWithAHole() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* at = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure base_ stays null; mapped() then reports it, and the test asserts on that.
    if (at == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(at);
    for (std::size_t i = 0; i < 3 * page_; ++i) base_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~PagesWithAHole() {
    // All three pages are unmapped together, matching the single mmap.
    if (base_ != nullptr) munmap(base_, 3 * page_);
  }
  // Copying is deleted so that only one object ever unmaps the pages.
  PagesWithAHole(const PagesWithAHole&) = delete;
  PagesWithAHole& operator=(const PagesWithAHole&) = delete;

  bool mapped() const { return base_ != nullptr; }
  std::size_t page() const { return page_; }
  std::uintptr_t at(std::size_t offset) const { return addressOf(base_) + offset; }
  // The section covers all three pages, hole included, with null as its third field; the test's
  // second part puts a reader there.
  ZIRCRSDwarfSection section() const { return {at(0), at(3 * page_), nullptr}; }

 private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
};

TEST_F(ZIRCRSDwarfReaderTest, ReadAheadReadsWhatTheSectionsReaderReadsAroundAnUnreadablePage) {
  const PagesWithAHole pages;
  ASSERT_TRUE(pages.mapped());
  const std::size_t page = pages.page();
  ZIRCRSDwarfReadAhead ahead{};
  const ZIRCRSDwarfSection direct = pages.section();
  // `ahead` holds the windows. The windowed section reads the same addresses as `direct`, and
  // every read through both must agree.
  const ZIRCRSDwarfSection windowed = ZIRCRSDwarfReadAheadSection(&ahead, direct);
  // In this order: each read that no window holds refills one.
  struct Case {
    const char* name;
    std::size_t offset;
    // Whether the 8 bytes at `offset` lie wholly in mapped pages. "Last bytes before the hole"
    // ends exactly at the page boundary, while "across into the hole" reaches 4 bytes into it.
    bool readable;
  } const cases[] = {
      {"start of the first page", 0, true},
      {"within the first window", 8, true},
      // The window from here would run into the unreadable page.
      {"last bytes before the hole", page - 8, true},
      {"last bytes again, from a window", page - 8, true},
      {"across into the hole", page - 4, false},
      {"in the hole", page + 16, false},
      {"after the hole", 2 * page, true},
      {"last bytes of the section", 3 * page - 8, true},
      {"the first page again", 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRCRSDwarfCursor plain = ZIRCRSDwarfCursorAt(direct, pages.at(c.offset));
    ZIRCRSDwarfCursor read = ZIRCRSDwarfCursorAt(windowed, pages.at(c.offset));
    const std::uint64_t expected = ZIRCRSReadU64Advance(&plain);
    EXPECT_EQ(ZIRCRSReadU64Advance(&read), expected);
    EXPECT_EQ(read.failed, !c.readable);
    EXPECT_EQ(plain.failed, !c.readable);
    // Both cursors must end at the same position, whether the read succeeded or failed.
    EXPECT_EQ(read.position, plain.position);
    if (c.readable) {
      std::uint64_t bytes = 0;
      // The raw memory is the third witness, so the two cursors cannot agree on a shifted or stale
      // value.
      std::memcpy(&bytes, reinterpret_cast<const void*>(pages.at(c.offset)), sizeof bytes);
      EXPECT_EQ(expected, bytes);
    }
  }

  // Windows filled through one reader are not read for another one at the same addresses.
  const auto fillWithContext = [](const void* context, std::uintptr_t, void* destination,
                                  std::size_t length) {
    // The address is ignored: the callback fills the whole destination with the byte that
    // `context` points to and reports success.
    std::memset(destination, *static_cast<const std::uint8_t*>(context), length);
    return true;
  };
  const std::uint8_t fills[] = {0x11, 0x22};
  for (const std::uint8_t& fill : fills) {
    // The unary plus turns the captureless lambda into the function pointer the reader holds.
    const ZIRCRSBinaryImageReader reader{+fillWithContext, &fill};
    const ZIRCRSDwarfSection section =
        ZIRCRSDwarfReadAheadSection(&ahead, {pages.at(0), pages.at(page), &reader});
    ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, pages.at(32));
    // The pattern byte at offset 32 is 32 * 7 + 3 = 227 (0xE3). Seeing 0x11 and then 0x22 shows
    // that each read went through its own reader rather than an earlier window.
    EXPECT_EQ(ZIRCRSReadU8Advance(&cursor), fill);
  }
}

}  // namespace zircrs_dwarf_reader_test
