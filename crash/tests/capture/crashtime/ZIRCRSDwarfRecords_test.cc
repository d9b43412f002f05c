// CIE and FDE parsing: the augmentation's entries and data, and the records outside the subset,
// each refused with its own line.
#include "crash/capture/crashtime/ZIRCRSDwarfRecords.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/crashtime/ZIRCRSDwarfRules.h"
#include "crash/tests/dwarf_test_bytes.h"

namespace zircrs_dwarf_records_test {

using crash_test_support::addressOf;
using crash_test_support::Bytes;
using crash_test_support::SectionBytes;
using ::testing::HasSubstr;

class ZIRCRSDwarfRecordsTest : public crash_test_support::DwarfLogTest {
 protected:
  // A frame of a function the CIE's FDE covers (from the given address on), stopped four bytes
  // in, unwinds by the CIE's program (the return address on top of the stack) to its caller.
  void expectAFrameUnwindsByTheProgram(SectionBytes& bytes, std::uintptr_t cieAddress,
                                       std::uintptr_t function) {
    const std::uintptr_t fde = bytes.putFDE(cieAddress, function, 0x40, {});
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(
        ZIRCRSDwarfRecordAtEHFrameOffset(&record, cieAddress, fde - cieAddress, bytes.section()))
        << newLog();
    std::uint64_t stack[2] = {0x7A7A7A7A, 0};
    ZIRCRSThreadContext registers{};
    registers.ss.rip = function + 4;
    registers.ss.rsp = addressOf(&stack[0]);
    ASSERT_TRUE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers)) << newLog();
    EXPECT_EQ(registers.ss.rip, 0x7A7A7A7Au);
    EXPECT_EQ(registers.ss.rsp, addressOf(&stack[1]));
  }
};

TEST_F(ZIRCRSDwarfRecordsTest, CIERecordsKeepTheirAugmentation) {
  const std::uint64_t personality = 0xFEEDF00D;
  SectionBytes bytes;
  const std::uintptr_t standard = bytes.putStandardCIE();
  // 'P' with an indirect pc-relative pointer to the personality routine's address, as the
  // compilers write it; 'L', 'R' and 'S' as they come.
  const std::uintptr_t pointerAt = bytes.here() + 4 + 4 + 1 + 6 + 3 + 1 + 1;
  const std::uintptr_t full =
      bytes.putCIE("zPLRS",
                   Bytes()
                       .u8(0x9B)
                       .u32(static_cast<std::uint32_t>(addressOf(&personality) - pointerAt))
                       .u8(0x1B)
                       .u8(0x1B),
                   {0x0C, 7, 8});
  const std::uintptr_t version3 = bytes.putCIE("", {}, {0x0C, 7, 8}, 3);

  ZIRCRSDwarfCIERecord cie;
  ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, standard, bytes.section()));
  EXPECT_EQ(cie.version, 1);
  EXPECT_STREQ(cie.augmentation, "zR");
  EXPECT_EQ(cie.pointerEncoding, 0x1B);
  EXPECT_EQ(cie.codeAlignFactor, 1u);
  EXPECT_EQ(cie.dataAlignFactor, -8);
  EXPECT_EQ(cie.returnAddressRegister, 16u);
  EXPECT_FALSE(cie.signalFrame);
  // The program is the rest of the record: def_cfa and offset, five bytes.
  EXPECT_EQ(cie.instructions.length, 5u);
  EXPECT_EQ(cie.instructions.start + cie.instructions.length, standard + 4 + cie.length);

  ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, full, bytes.section()));
  EXPECT_EQ(cie.personalityEncoding, 0x9B);
  EXPECT_EQ(cie.personalityFunction, personality);
  EXPECT_EQ(cie.lsdaEncoding, 0x1B);
  EXPECT_EQ(cie.pointerEncoding, 0x1B);
  EXPECT_TRUE(cie.signalFrame);
  EXPECT_EQ(cie.instructions.length, 3u);

  ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, version3, bytes.section()));
  EXPECT_EQ(cie.version, 3);
  EXPECT_EQ(cie.returnAddressRegister, 16u);
  EXPECT_EQ(cie.instructions.length, 3u);
}

// Augmentation data may hold more than its characters say (fields of a later producer): the
// program starts where the data's length says the data ends, and the frame unwinds by it.
TEST_F(ZIRCRSDwarfRecordsTest, AugmentationDataLongerThanItsCharactersIsSkipped) {
  SectionBytes bytes;
  const std::uintptr_t function = bytes.here() + 0x10000;
  const Bytes program = {0x0C, 7, 8, 0x90, 1};
  const std::uintptr_t cieAddress = bytes.putCIE("zR", {0x1B, 0x2D, 0x0B, 0xC3}, program);
  ZIRCRSDwarfCIERecord cie;
  ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, cieAddress, bytes.section()));
  EXPECT_EQ(cie.pointerEncoding, 0x1B);
  EXPECT_EQ(cie.instructions.length, program.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(cie.instructions.start), program.data(),
                        program.size()),
            0);

  expectAFrameUnwindsByTheProgram(bytes, cieAddress, function);
}

// A letter the parser does not know (a later producer's) ends what it can read of the
// augmentation: the letters before it still count, its data and any letter's after it are passed
// over to where the data's length says the data ends, and the program starts there.
TEST_F(ZIRCRSDwarfRecordsTest, UnknownAugmentationLettersSkipToTheEndOfTheirData) {
  struct Case {
    const char* augmentation;
    Bytes data;
    std::uint8_t pointerEncoding;
    bool signalFrame;
  } const cases[] = {
      {"zRX", {0x1B, 0x77, 0x77}, 0x1B, false},
      {"zSRX", {0x1B, 0x77}, 0x1B, true},
      // Its own data lies where an 'R' after it would be read from: neither is.
      {"zRXR", {0x1B, 0x77, 0x03}, 0x1B, false},
      // With nothing known after 'z', the pointers keep the default encoding.
      {"zX", {}, 0x00, false},
  };
  const Bytes program = {0x0C, 7, 8, 0x90, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.augmentation);
    SectionBytes bytes;
    const std::uintptr_t at = bytes.putCIE(c.augmentation, c.data, program);
    ZIRCRSDwarfCIERecord cie;
    ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, at, bytes.section())) << newLog();
    EXPECT_STREQ(cie.augmentation, c.augmentation);
    EXPECT_EQ(cie.pointerEncoding, c.pointerEncoding);
    EXPECT_EQ(cie.signalFrame, c.signalFrame);
    EXPECT_EQ(cie.instructions.length, program.size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(cie.instructions.start), program.data(),
                          program.size()),
              0);
    EXPECT_THAT(newLog(), HasSubstr("] Unhandled augmentation string entry X, skipping the rest"));
  }

  // A frame whose CIE has such a letter unwinds by its program.
  SectionBytes bytes;
  const std::uintptr_t function = bytes.here() + 0x10000;
  const std::uintptr_t cieAddress = bytes.putCIE("zRX", {0x1B, 0x77, 0x77}, program);
  expectAFrameUnwindsByTheProgram(bytes, cieAddress, function);
}

TEST_F(ZIRCRSDwarfRecordsTest, RecordsOutsideTheSubsetFailWithTheirMessage) {
  struct Case {
    const char* name;
    // Puts the record to parse; a CIE unless fde is set.
    std::uintptr_t (*put)(SectionBytes*);
    bool fde;
    const char* message;
  } const cases[] = {
      {"augmentation \"eh\"",
       [](SectionBytes* b) {
         return b->putCIE("eh", {}, {0x0C, 7, 8});
       },
       false, "] Error: Unimplemented: augmentation string eh\n"},
      {"CIE id other than 0",
       [](SectionBytes* b) {
         return b->put(Bytes().u32(9).u32(0xFFFFFFFF).u8(1).text("").uleb(1).sleb(-8).u8(16));
       },
       false, "] Error: CIE flag not found\n"},
      {"FDE whose CIE pointer leads to another FDE",
       [](SectionBytes* b) {
         const std::uintptr_t cie = b->putStandardCIE();
         const std::uintptr_t other = b->putFDE(cie, 0x10000, 0x10, {});
         return b->putFDE(other, 0x10000, 0x10, {});
       },
       true, "] Error: Unable to parse CIE record\n"},
      {"augmentation data shorter than its entries",
       [](SectionBytes* b) { return b->putCIE("zRL", {0x1B}, {}); }, false,
       "] Error: CIE augmentation data runs past its length\n"},
      {"version 2", [](SectionBytes* b) { return b->putCIE("zR", {0x1B}, {}, 2); }, false,
       "] Error: CIE version 2 unsupported\n"},
      {"zero length", [](SectionBytes* b) { return b->put(Bytes().u32(0).u32(0)); }, false,
       "] Error: CIE length invalid\n"},
      {"length past the section",
       [](SectionBytes* b) { return b->put(Bytes().u32(64).u32(0).u8(1).text("")); }, false,
       "] Error: CIE length invalid\n"},
      {"augmentation text past the record",
       [](SectionBytes* b) { return b->put(Bytes().u32(7).u32(0).u8(1).u8('z').u8('R')); }, false,
       "] Error: CIE record ends before its fields\n"},
      {"FDE of zero length", [](SectionBytes* b) { return b->put(Bytes().u32(0)); }, true,
       "] Error: FDE has zero length\n"},
      {"FDE without a CIE pointer",
       [](SectionBytes* b) { return b->put(Bytes().u32(12).u32(0).u32(0).u32(0)); }, true,
       "] Error: CIE offset invalid\n"},
      {"FDE whose CIE lies before the section",
       [](SectionBytes* b) { return b->put(Bytes().u32(12).u32(0x100).u32(0).u32(0)); }, true,
       "] Error: Unable to parse CIE record\n"},
      {"FDE whose CIE's pointers are aligned",
       [](SectionBytes* b) {
         const std::uintptr_t cie = b->putCIE("zR", {0x50}, {});
         return b->putFDE(cie, 0x10000, 0x10, {});
       },
       true, "] Error: Found an invalid start address\n"},
      {"FDE running past the section",
       [](SectionBytes* b) {
         const std::uintptr_t cie = b->putStandardCIE();
         return b->put(Bytes().u32(100).u32(static_cast<std::uint32_t>(b->here() + 4 - cie)));
       },
       true, "] Error: FDE runs past the section\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t at = c.put(&bytes);
    ZIRCRSDwarfCIERecord cie;
    ZIRCRSDwarfFDERecord fde;
    if (c.fde) {
      EXPECT_FALSE(ZIRCRSDwarfParseFDERecord(&fde, true, &cie, at, bytes.section()));
    } else {
      EXPECT_FALSE(ZIRCRSDwarfParseCIERecord(&cie, at, bytes.section()));
    }
    EXPECT_THAT(newLog(), HasSubstr(c.message));
  }
}

}  // namespace zircrs_dwarf_records_test
