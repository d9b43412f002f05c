// Bundling: the oldest run of raw events that share one metadata bundle becomes one bundle in
// the upload queue, in one database transaction.
#include "analytics/engine/APMMeasurement.h"

bool APMMeasurement::bundleRawEvents() { return false; }
