#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A block for `length` bytes with its count set; nullptr when it cannot be had.
RDTCORByteArray* allocateBytes(std::size_t length) {
  if (length > UINT32_MAX - sizeof(RDTCORByteArray)) return nullptr;
  auto* block = static_cast<RDTCORByteArray*>(std::malloc(sizeof(RDTCORByteArray) + length));
  if (block) block->size = static_cast<std::uint32_t>(length);
  return block;
}

}  // namespace

extern "C" bool RDTCORByteArrayFieldCallback(pb_istream_t* istream, pb_ostream_t* ostream,
                                             const pb_field_t* field) {
  auto& slot = *static_cast<RDTCORByteArray**>(field->pData);
  if (ostream) {
    // Absent is not written; empty is written with length 0.
    if (!slot) return true;
    return pb_encode_tag_for_field(ostream, field) &&
           pb_encode_string(ostream, slot->bytes, slot->size);
  }
  if (!istream) return true;
  // The decoder has bounded the field by the bytes it was given.
  RDTCORByteArray* block = allocateBytes(istream->bytes_left);
  if (!block) PB_RETURN_ERROR(istream, "bytes cannot be held");
  if (!pb_read(istream, block->bytes, block->size)) {
    std::free(block);
    return false;
  }
  // A field that comes again replaces the earlier value, as protobuf has it.
  RDTCORBytesRelease(slot);
  slot = block;
  return true;
}

RDTCORByteArray* RDTCORBytesFromString(std::string_view text) {
  RDTCORByteArray* block = allocateBytes(text.size());
  if (block && !text.empty()) std::memcpy(block->bytes, text.data(), text.size());
  return block;
}

std::string RDTCORStringFromBytes(const RDTCORByteArray* bytes) {
  if (!bytes || bytes->size == 0) return "";
  return std::string(reinterpret_cast<const char*>(bytes->bytes), bytes->size);
}

void RDTCORBytesRelease(RDTCORByteArray* bytes) { std::free(bytes); }
