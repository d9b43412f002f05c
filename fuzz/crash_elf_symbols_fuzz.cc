// An ELF file of any bytes, read for its function symbols and its identity as the symbol resolver
// reads an image file on the next launch: whatever the tables and headers claim, every read stays
// within the bytes, each name is bounded, the symbols come sorted, a look-up only answers with a
// symbol whose extent holds the address, and a build id is written as a record's UUID.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crash/reports/processing/ZIRCRSELFSymbols.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy, so that a read past the end is seen.
  const std::vector<std::uint8_t> bytes(data, data + size);
  if (auto identity = ZIRCRSELFReadImageIdentityFromBytes(bytes.data(), bytes.size())) {
    fuzz::fuzzCheck(identity->uuid.empty() ||
                        (identity->uuid.size() == 32 &&
                         identity->uuid.find_first_not_of("0123456789abcdef") == std::string::npos),
                    "a build id reads as 32 lower-case hex digits");
  }
  auto symbols = ZIRCRSELFReadSymbolsFromBytes(bytes.data(), bytes.size());
  if (!symbols) {
    return 0;
  }
  for (std::size_t index = 0; index < symbols->size(); ++index) {
    const ZIRCRSELFSymbol& symbol = (*symbols)[index];
    fuzz::fuzzCheck(symbol.name.size() <= kZIRCRSELFSymbolsMaxNameLength &&
                        symbol.name.find('\0') == std::string::npos,
                    "a name is bounded and whole");
    fuzz::fuzzCheck(index == 0 || (*symbols)[index - 1].start <= symbol.start,
                    "symbols are sorted");
    for (std::uint64_t address :
         {symbol.start, symbol.start + symbol.size / 2, symbol.start + symbol.size}) {
      const ZIRCRSELFSymbol* found = ZIRCRSELFSymbolForAddress(*symbols, address);
      if (found != nullptr) {
        const std::uint64_t offset = address - found->start;
        fuzz::fuzzCheck(found->start <= address &&
                            (found->size == 0 ? offset == 0 : offset < found->size),
                        "a found symbol holds the address");
      }
    }
  }
  return 0;
}
