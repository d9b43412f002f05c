/*
 * Gives Data a text form by passing the whole object to hex::encode.
 */
#include "platform/data.h"

#include "platform/hex.h"

namespace platform {

std::string Data::hexString() const { return hex::encode(*this); }

}  // namespace platform
