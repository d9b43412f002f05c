/* ZIRSESByteArray: an owned string field of the session-start event, a heap block holding a
 * 32-bit byte count and the bytes (no terminator). A NULL field is absent and not written; a
 * block with count 0 is the empty string, written with length 0. Included by the generated
 * message header, so it stays C. */
#ifndef SESSIONS_ZIRSESBYTEARRAY_H
#define SESSIONS_ZIRSESBYTEARRAY_H

#include <pb.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZIRSESByteArray {
  uint32_t size;
  uint8_t bytes[];
} ZIRSESByteArray;

/* The one field callback of every session message: encodes a present block with its tag and
 * skips an absent one; decodes into a new block, freeing the one the field held. */
bool ZIRSESByteArrayFieldCallback(pb_istream_t* istream, pb_ostream_t* ostream,
                                  const pb_field_t* field);

#ifdef __cplusplus
}
#endif

#endif
