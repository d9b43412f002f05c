// Small utilities of the capture core: path copies into the protected region, tolerant file
// removal, delayed dispatch, symbol look-up and redaction of identifiers in crash-info texts.
#pragma once

#include <functional>

#include "platform/dispatch.h"

// A copy of the text with its NUL from the allocator's read-only region; none for an absent
// text.
const char* ZIRCRSDupString(const char* text);
// Removes the file; true when it is gone, also when it never existed. On false, errno says why.
bool ZIRCRSUnlinkIfExists(const char* path);
void ZIRCRSDispatchAfter(float seconds, const platform::QueuePtr& queue, platform::Task block);
// The symbol holding the address and the path of its image, each "unknown" when the loader does
// not know it; both none when the address lies in no image.
using ZIRCRSSymbolBlock = std::function<void(const char* symbol, const char* imagePath)>;
void ZIRCRSLookUpSymbol(const void* address, const ZIRCRSSymbolBlock& block);
// In place: the 36 characters of the first parenthesised group of that length, other than
// dashes, become "*", so that an identifier in the text is not reported. Signal-safe.
void ZIRCRSRedactUUID(char* text);
