// An ELF file of any bytes, read for its function symbols and its identity as the symbol resolver
// reads an image file on the next launch: whatever the tables and headers claim, every read stays
// within the bytes, each name is bounded, a look-up answers every address it was asked, only with
// a symbol starting at or below it whose size, if it has one, reaches it, and a build id is
// written as a record's UUID.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crash/reports/processing/ZIRCRSELFSymbols.h"
#include "fuzz/fuzz_input.h"

namespace {
// Words of the file taken as addresses, at most.
constexpr std::size_t kELFSymbolsFuzzAddresses = 512;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy, so that a read past the end is seen.
  const std::vector<std::uint8_t> bytes(data, data + size);
  if (auto identity = ZIRCRSELFReadImageIdentityFromBytes(bytes.data(), bytes.size())) {
    fuzz::fuzzCheck(identity->uuid.empty() ||
                        (identity->uuid.size() == 32 &&
                         identity->uuid.find_first_not_of("0123456789abcdef") == std::string::npos),
                    "a build id reads as 32 lower-case hex digits");
  }
  // The addresses asked for are words of the file itself, where a symbol table keeps its starts,
  // and the bytes either side of them.
  std::vector<std::uint64_t> addresses;
  for (std::size_t at = 0;
       at + 8 <= bytes.size() && addresses.size() < 3 * kELFSymbolsFuzzAddresses; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    addresses.insert(addresses.end(), {word - 1, word, word + 1});
  }
  auto symbols = ZIRCRSELFSymbolsForAddressesFromBytes(bytes.data(), bytes.size(), addresses);
  if (!symbols) {
    return 0;
  }
  fuzz::fuzzCheck(symbols->size() == addresses.size(), "one answer per address");
  for (std::size_t index = 0; index < symbols->size(); ++index) {
    const std::optional<ZIRCRSELFSymbol>& symbol = (*symbols)[index];
    if (!symbol) {
      continue;
    }
    fuzz::fuzzCheck(symbol->name.size() <= kZIRCRSELFSymbolsMaxNameLength &&
                        symbol->name.find('\0') == std::string::npos,
                    "a name is bounded and whole");
    const std::uint64_t address = addresses[index];
    fuzz::fuzzCheck(symbol->start <= address &&
                        (symbol->size == 0 || address - symbol->start < symbol->size),
                    "a symbol answers only an address it holds");
  }
  return 0;
}
