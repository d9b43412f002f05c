// FakeCollectionService::eventsOfLogSource, kept out of the kit's library: it decodes with the
// transport's wire messages (see the CMakeLists.txt beside it).
#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "platform/data.h"
#include "tests/support/fake_collection_service.h"

namespace testing_support {

std::vector<kct_testing::Event>
FakeCollectionService::eventsOfLogSource(std::int32_t logSource,
                                         std::optional<std::int64_t> target) const {
  std::vector<kct_testing::Event> events;
  for (const auto& upload : uploads()) {
    // With a target, only uploads whose path is exactly that target's upload path are read; an
    // upload reached at any other path, such as one a redirect led to, is skipped.
    if (target && upload.path != uploadPath(*target)) continue;
    const auto batch =
        kct_testing::DecodeBatchRequest(platform::Data::fromString(upload.inflatedBody));
    // The failure message reports the raw body size, before gunzipping. The loop then goes on, so
    // one bad upload does not hide the events of the others.
    if (!batch) {
      ADD_FAILURE() << "an upload to " << upload.path << " of " << upload.body.size()
                    << " bytes that is not a batch";
      continue;
    }
    for (const auto& source : batch->source_requests) {
      // Events of all matching source requests are concatenated, following the order of the
      // uploads and then of the requests within each batch.
      if (source.log_source != logSource) continue;
      events.insert(events.end(), source.events.begin(), source.events.end());
    }
  }
  return events;
}

}  // namespace testing_support
