// settleUploads: lets every upload of the process's transport asked for so far run to its end,
// for tests that store events and then read what the collection service received.
#pragma once

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORUploadCoordinator.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploader.h"
#include "tests/support/main_queue.h"

namespace transport_testing {

// A stored tier-4 event asks from the store's queue after the store answered, and the
// coordinator queues every request once more (a timer firing twice) before it reaches the
// uploader, whose steps need the main queue.
[[nodiscard]] inline ::testing::AssertionResult settleUploads() {
  RDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
  const auto& coordination = RDTCORUploadCoordinator::sharedInstance()->coordinationQueue();
  coordination->sync([] {});
  coordination->sync([] {});
  return testing_support::pumpMainQueueUntil([] {
    return RDTKCTUploader::sharedInstance()->uploadOperationQueue().operationCount() == 0;
  });
}

}  // namespace transport_testing
