#include "crash/capture/ZIRCRSMachException.h"

#include <errno.h>
#include <time.h>

#include <cstring>

#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

constexpr std::uint32_t kMaxCodes = 2;

std::uint32_t codeCountOf(const ZIRCRSMachExceptionRequest* request) {
  if (request->codeCount <= 0) return 0;
  return static_cast<std::uint32_t>(request->codeCount) < kMaxCodes
             ? static_cast<std::uint32_t>(request->codeCount)
             : kMaxCodes;
}

const char* badAccessName(std::int64_t code) {
  switch (code) {
  case 1:
    return "KERN_INVALID_ADDRESS";
  case 2:
    return "KERN_PROTECTION_FAILURE";
  default:
    return nullptr;
  }
}

const char* arithmeticName(std::int64_t code) {
  static constexpr const char* kNames[] = {"EXC_I386_DIV",    "EXC_I386_INTO",     "EXC_I386_NOEXT",
                                           "EXC_I386_EXTOVR", "EXC_I386_EXTERR",   "EXC_I386_EMERR",
                                           "EXC_I386_BOUND",  "EXC_I386_SSEEXTERR"};
  return code >= 1 && code <= 8 ? kNames[code - 1] : nullptr;
}

const char* breakpointName(std::int64_t code) {
  struct Entry {
    std::int64_t code;
    const char* name;
  };
  static constexpr Entry kNames[] = {
      {0, "EXC_I386_DIVERR"},     {1, "EXC_I386_SGLSTP"},     {2, "EXC_I386_NMIFLT"},
      {3, "EXC_I386_BPTFLT"},     {4, "EXC_I386_INTOFLT"},    {5, "EXC_I386_BOUNDFLT"},
      {6, "EXC_I386_INVOPFLT"},   {7, "EXC_I386_NOEXTFLT"},   {9, "EXC_I386_EXTOVRFLT"},
      {10, "EXC_I386_INVTSSFLT"}, {11, "EXC_I386_SEGNPFLT"},  {12, "EXC_I386_STKFLT"},
      {13, "EXC_I386_GPFLT"},     {14, "EXC_I386_PGFLT"},     {16, "EXC_I386_EXTERRFLT"},
      {17, "EXC_I386_ALIGNFLT"},  {32, "EXC_I386_ENOEXTFLT"}, {33, "EXC_I386_ENDPERR"}};
  for (const Entry& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

}  // namespace

ZIRCRSMachExceptionNames ZIRCRSMachExceptionNamesForCode(std::int64_t exception,
                                                         std::int64_t code) {
  switch (exception) {
  case kZIRCRSMachExceptionBadAccess:
    return {"EXC_BAD_ACCESS", badAccessName(code)};
  case kZIRCRSMachExceptionBadInstruction:
    return {"EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"};
  case kZIRCRSMachExceptionArithmetic:
    return {"EXC_ARITHMETIC", arithmeticName(code)};
  case kZIRCRSMachExceptionBreakpoint:
    return {"EXC_BREAKPOINT", breakpointName(code)};
  case kZIRCRSMachExceptionGuard:
    return {"EXC_GUARD", nullptr};
  default:
    return {nullptr, nullptr};
  }
}

void ZIRCRSMachExceptionInit(ZIRCRSMachExceptionContext* context) {
  if (!ZIRCRSPointerIsValid(context)) return;
  if (!ZIRCRSUnlinkIfExists(context->path)) {
    ZIRCRSSDKLogWarn("Unable to reset the mach exception file %s\n", std::strerror(errno));
  }
  ZIRCRSSDKLogInfo("No mach exception server on this system: faults are handled as signals\n");
}

void ZIRCRSMachExceptionVerifyHandlers() {}

void ZIRCRSMachExceptionWriteRecord(ZIRCRSFile* file, const ZIRCRSMachExceptionRequest* request,
                                    std::uint32_t originalPorts) {
  if (!ZIRCRSPointerIsValid(request)) return;
  const std::uint32_t count = codeCountOf(request);
  const std::int64_t first = count > 0 ? request->code[0] : -1;
  const std::int64_t second = count > 1 ? request->code[1] : -1;
  ZIRCRSSDKLogWarn("Mach exception: 0x%x, count: %d, code: 0x%llx 0x%llx\n", request->exception,
                   request->codeCount, static_cast<long long>(first),
                   static_cast<long long>(second));

  const ZIRCRSMachExceptionNames names =
      ZIRCRSMachExceptionNamesForCode(request->exception, count > 0 ? request->code[0] : 0);
  ZIRCRSFileBeginSection(file, "mach_exception");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyUnsigned(file, "exception", static_cast<std::uint32_t>(request->exception));
  ZIRCRSFileWriteKey(file, "codes");
  ZIRCRSFileBeginArray(file);
  for (std::uint32_t i = 0; i < count; ++i) {
    ZIRCRSFileAppendUnsigned(file, static_cast<std::uint64_t>(request->code[i]));
  }
  ZIRCRSFileEndArray(file);
  ZIRCRSFileWriteKeyString(file, "name", names.name);
  ZIRCRSFileWriteKeyString(file, "code_name", names.codeName);
  ZIRCRSFileWriteKeyUnsigned(file, "original_ports", originalPorts);
  ZIRCRSFileWriteKeyUnsigned(file, "time", static_cast<std::uint64_t>(time(nullptr)));
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

void ZIRCRSMachExceptionBuildReply(const ZIRCRSMachExceptionRequest* request,
                                   std::int32_t returnCode,
                                   ZIRCRSMachExceptionReplyMessage* reply) {
  std::memset(reply, 0, sizeof *reply);
  reply->header.bits = request->header.bits & 0x1F;
  reply->header.size = sizeof *reply;
  reply->header.remotePort = request->header.remotePort;
  reply->header.localPort = 0;
  reply->header.id = request->header.id + 100;
  std::memcpy(reply->ndr, request->ndr, sizeof reply->ndr);
  reply->returnCode = returnCode;
}
