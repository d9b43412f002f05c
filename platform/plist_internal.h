// Names shared by the property-list readers and writers and the keyed archiver; not for use
// outside platform/.
#pragma once

namespace platform::plist {

// A keyed-archive reference (UID) reads as a dictionary with this one key.
inline constexpr const char* kUIDKey = "CF$UID";

}  // namespace platform::plist
