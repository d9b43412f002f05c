// The metadata record of a report, "metadata.clsrecord": who generated it and when, the session
// identifiers, the host, the application and its main executable, one section each.
#pragma once

struct ZIRCRSContextInitData;

// (Re)writes the record in the report directory: "identity", "host", "application" and
// "executable", in that order. False when the file cannot be opened. Not for the crash path.
bool ZIRCRSContextRecordMetadata(const char* rootPath, const ZIRCRSContextInitData* initData);
