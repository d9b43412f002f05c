// Recording the public interface's exception models: a custom exception into the current
// report's custom-exception storage, and an on-demand exception into a fresh copy of the current
// report, which can be sent at once.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "crash/capture/crashtime/ZIRCRSTerminateHandler.h"

class ZIRExceptionModel;

// Records an exception into a new report directory: a copy of the current report with the
// on-demand key-value lines and, for a fatal one, the custom-fatal marker. The new directory's
// path, or none at the first failed step.
std::optional<std::string>
ZIRCRSExceptionRecordOnDemand(ZIRCRSExceptionType type, const char* name, const char* reason,
                              std::span<const ZIRCRSExceptionFrame> frames, bool fatal,
                              int recordedCount, int droppedCount);

// The public interface's custom exception (type custom) with the rollouts text, or none.
void ZIRCRSExceptionRecordCustomModel(const ZIRExceptionModel& model,
                                      std::optional<std::string> rolloutsText);
// The on-demand road for a model of the public interface: type custom, the model's fatality.
std::optional<std::string> ZIRCRSExceptionRecordOnDemandFromModel(const ZIRExceptionModel& model,
                                                                  int recordedCount,
                                                                  int droppedCount);
