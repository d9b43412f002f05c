/*
 * Implements the small capture utilities: copying a text into the allocator's read-only region,
 * removing a file while counting an absent one as removed, handing a delayed task to a queue,
 * reporting an address's symbol and image through a callback, and masking one parenthesised
 * identifier in place.
 */
#include "crash/capture/ZIRCRSUtility.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "crash/capture/ZIRCRSAllocator.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

// "(" + 8-4-4-4-12 + ")": the closing parenthesis lies this far after the opening one.
constexpr std::ptrdiff_t kZIRCRSRedactedGroupSpan = 37;

}  // namespace

const char* ZIRCRSDupString(const char* text) {
  if (!ZIRCRSPointerIsValid(text)) return nullptr;
  // The size counts the terminating NUL, so the copy is a whole C string.
  std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(
      ZIRCRSAllocatorSafeAllocate(_zircrs_context.allocator, size, ZIRCRSAllocationReadOnly));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, size);
  return copy;
}

bool ZIRCRSUnlinkIfExists(const char* path) { return unlink(path) == 0 || errno == ENOENT; }

void ZIRCRSDispatchAfter(float seconds, const platform::QueuePtr& queue, platform::Task block) {
  queue->after(static_cast<double>(seconds), std::move(block));
}

void ZIRCRSLookUpSymbol(const void* address, const ZIRCRSSymbolBlock& block) {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded image; the block then gets two nulls.
  if (dladdr(address, &info) == 0) {
    block(nullptr, nullptr);
    return;
  }
  block(info.dli_sname != nullptr ? info.dli_sname : "unknown",
        info.dli_fname != nullptr ? info.dli_fname : "unknown");
}

void ZIRCRSRedactUUID(char* text) {
  if (!ZIRCRSPointerIsValid(text)) return;
  char* cursor = text;
  while (char* opening = std::strchr(cursor, '(')) {
    char* closing = std::strchr(opening + 1, ')');
    if (closing == nullptr) return;
    // A span of 37 leaves 36 characters between the parentheses; dashes are kept, so the masked
    // group keeps its grouping.
    if (closing - opening == kZIRCRSRedactedGroupSpan) {
      for (char* c = opening + 1; c < closing; ++c) {
        if (*c != '-') *c = '*';
      }
      return;
    }
    // A group of another length is passed over by searching again just after its opening
    // parenthesis, so a group nested in it or after it is still examined.
    cursor = opening + 1;
  }
}
