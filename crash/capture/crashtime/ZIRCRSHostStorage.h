// The "storage" section of a crash record: the disk's free and total bytes, which this platform
// does not measure.
#pragma once

struct ZIRCRSFile;

// Writes {"storage":{"free":0,"total":0}}. Async-signal-safe.
void ZIRCRSHostWriteDiskUsage(ZIRCRSFile* file);
