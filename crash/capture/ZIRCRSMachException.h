// The exception-message pieces of the crash path. This system delivers hardware faults as
// signals only, so no exception port is taken over and no server thread runs: set-up just clears
// the record file of the report. What stays are the parts that do not depend on the kernel's
// messages: the name table, the "mach_exception" record writer and the reply builder, over
// messages laid out as the exception request and its reply.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZIRCRSFile;
struct ZIRCRSMachExceptionContext;

// The exception types the names cover.
inline constexpr int kZIRCRSMachExceptionBadAccess = 1;
inline constexpr int kZIRCRSMachExceptionBadInstruction = 2;
inline constexpr int kZIRCRSMachExceptionArithmetic = 3;
inline constexpr int kZIRCRSMachExceptionBreakpoint = 6;
inline constexpr int kZIRCRSMachExceptionGuard = 12;

inline constexpr std::int32_t kZIRCRSMachKernSuccess = 0;
inline constexpr std::int32_t kZIRCRSMachKernFailure = 5;

#pragma pack(push, 4)
struct ZIRCRSMachMessageHeader {
  std::uint32_t bits;
  std::uint32_t size;
  std::uint32_t remotePort;
  std::uint32_t localPort;
  std::uint32_t voucherPort;
  std::int32_t id;
};

struct ZIRCRSMachPortDescriptor {
  std::uint32_t name;
  std::uint32_t pad1;
  std::uint32_t dispositionAndType;
};

// The exception request with 64-bit codes as received, trailer included.
struct ZIRCRSMachExceptionRequest {
  ZIRCRSMachMessageHeader header;
  std::uint32_t descriptorCount;
  ZIRCRSMachPortDescriptor thread;
  ZIRCRSMachPortDescriptor task;
  std::uint8_t ndr[8];
  std::int32_t exception;
  // As the sender says; only the first two codes exist.
  std::int32_t codeCount;
  std::int64_t code[2];
  std::uint32_t trailerType;
  std::uint32_t trailerSize;
};

struct ZIRCRSMachExceptionReplyMessage {
  ZIRCRSMachMessageHeader header;
  std::uint8_t ndr[8];
  std::int32_t returnCode;
};
#pragma pack(pop)

static_assert(sizeof(ZIRCRSMachExceptionRequest) == 92, "the receive buffer is 92 bytes");
static_assert(sizeof(ZIRCRSMachExceptionReplyMessage) == 36, "the reply is 36 bytes");

// Name and code name of an exception type and its first code; none where the table has none.
struct ZIRCRSMachExceptionNames {
  const char* name;
  const char* codeName;
};
ZIRCRSMachExceptionNames ZIRCRSMachExceptionNamesForCode(std::int64_t exception, std::int64_t code);

// Set-up: removes the report's "mach_exception.clsrecord" and says in the diagnostic log that
// no exception server runs here.
void ZIRCRSMachExceptionInit(ZIRCRSMachExceptionContext* context);
// Nothing to check here: exceptions arrive as signals.
void ZIRCRSMachExceptionVerifyHandlers();

// Logs the message (a missing code as -1) and writes its "mach_exception" section: the type, its
// codes (the code count bounded to the two the message holds, a negative one to none), their
// names and the number of handlers that were registered before. Async-signal-safe.
void ZIRCRSMachExceptionWriteRecord(ZIRCRSFile* file, const ZIRCRSMachExceptionRequest* request,
                                    std::uint32_t originalPorts);

// The reply to a request: to its reply port with its disposition, id + 100 and the return code.
void ZIRCRSMachExceptionBuildReply(const ZIRCRSMachExceptionRequest* request,
                                   std::int32_t returnCode, ZIRCRSMachExceptionReplyMessage* reply);
