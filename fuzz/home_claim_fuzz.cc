// A home's claim file, which another copy (of this host or another) or a damaged disk may have
// left, as any bytes through `parseClaim`. A holder is read only from a whole form within the
// bound: six lines in the first form, seven in the second, which names a PID namespace (never 0),
// its values without blanks or control bytes and within their lengths (only the machine may be
// empty), a pid the kernel can give; written again with `claimText`, it is within the bound and
// reads back as the same holder, in the form it came in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "platform/home_claim.h"

namespace {

using platform::ClaimHolder;

bool plain(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::textOf(data, size);
  const std::optional<ClaimHolder> holder = platform::parseClaim(bytes);
  if (!holder) return 0;

  fuzz::fuzzCheck(bytes.size() <= platform::kMostClaimBytes, "a claim is read within the bound");
  const bool named = holder->pidNamespace != 0;
  fuzz::fuzzCheck(bytes.starts_with(named ? "vilmo-home-claim 2\n" : "vilmo-home-claim 1\n") &&
                      bytes.ends_with('\n') &&
                      std::count(bytes.begin(), bytes.end(), '\n') == (named ? 7 : 6),
                  "a claim is its first line and five more (six naming a namespace), each ended");
  fuzz::fuzzCheck(!holder->host.empty() && holder->host.size() <= 255,
                  "a host is named in 1 to 255 bytes");
  fuzz::fuzzCheck(holder->machine.size() <= 64, "a machine id is at most 64 bytes");
  fuzz::fuzzCheck(!holder->boot.empty() && holder->boot.size() <= 64, "a boot id is 1 to 64 bytes");
  fuzz::fuzzCheck(plain(holder->host) && plain(holder->machine) && plain(holder->boot),
                  "values hold no blank or control byte");
  fuzz::fuzzCheck(holder->pid >= 1 && holder->pid <= 4194304, "a pid is one the kernel gives");

  const std::string text = platform::claimText(*holder);
  fuzz::fuzzCheck(text.size() <= platform::kMostClaimBytes, "a claim written is within the bound");
  fuzz::fuzzCheck(platform::parseClaim(text) == holder,
                  "a claim written again reads back as its holder");
  fuzz::fuzzCheck(text == bytes, "a claim written again is the bytes it was read from");
  return 0;
}
