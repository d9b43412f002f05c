/* RDTCORByteArray: an owned byte field of a nanopb message, a heap block holding a 32-bit byte
 * count and the bytes (no terminator). A NULL field is absent and not written; a block with
 * count 0 is empty, written with length 0. The 32-bit count has no 65,535-byte limit as
 * nanopb-allocated fields have in Debian's 16-bit-size build. Included by generated message
 * headers, so its first part stays C. */
#ifndef RERORADATATRANSPORT_RDTCORLIBRARY_RDTCORBYTEARRAY_H
#define RERORADATATRANSPORT_RDTCORLIBRARY_RDTCORBYTEARRAY_H

#include <pb.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RDTCORByteArray {
  uint32_t size;
  uint8_t bytes[];
} RDTCORByteArray;

/* The field callback of every message whose fields are these blocks: encodes a present block
 * with its tag and skips an absent one; decodes into a new block, freeing the one the field
 * held. */
bool RDTCORByteArrayFieldCallback(pb_istream_t* istream, pb_ostream_t* ostream,
                                  const pb_field_t* field);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

// A new block with the text's bytes (count 0 for ""); nullptr only when it cannot be
// allocated.
RDTCORByteArray* RDTCORBytesFromString(std::string_view text);
// "" for an absent or empty block, else its bytes.
std::string RDTCORStringFromBytes(const RDTCORByteArray* bytes);
// Frees a block; nullptr is allowed.
void RDTCORBytesRelease(RDTCORByteArray* bytes);
#endif

#endif
