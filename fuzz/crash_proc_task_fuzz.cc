// The kernel's files the thread records read while a crash is recorded, as any bytes: the
// directory entries of /proc/self/task as getdents64 fills its buffer, /proc/meminfo,
// /proc/self/stat and a thread's comm file. Nothing reads past the bytes; thread ids are above 0
// and come from the entries, no more than fit; sizes and times are whole and within range; a
// name stops at its line and its bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "crash/capture/crashtime/ZIRCRSProcess.h"
#include "fuzz/fuzz_input.h"

namespace {

// The bytes in a buffer of their own size, so that a read past them is caught.
std::string ownCopy(std::string_view bytes) { return std::string(bytes); }

void checkTaskEntries(const std::string& entries, std::uint32_t capacity) {
  pid_t ids[8] = {};
  ZIRCRSProcessThreadList list{ids, capacity, 0, 0};
  ZIRCRSProcessParseTaskEntries(entries.data(), entries.size(), &list);
  fuzz::fuzzCheck(list.count <= capacity, "no more ids than fit");
  // Each id is a record's name: its digits lie in the input after a 19-byte header.
  std::uint64_t records = entries.size() / 20;
  fuzz::fuzzCheck(list.count + list.dropped <= records, "no more ids than records");
  for (std::uint32_t i = 0; i < list.count; ++i) {
    fuzz::fuzzCheck(ids[i] > 0, "an id is above 0");
    const std::string digits = std::to_string(ids[i]);
    fuzz::fuzzCheck(entries.find(digits) != std::string::npos, "an id comes from the entries");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint32_t capacity = input.byte() % 9;
  const std::uint64_t ticksPerSecond = input.integer(2);
  const std::uint64_t pageSize = std::uint64_t{1} << (input.byte() % 24);
  const std::string bytes = ownCopy(input.rest());

  checkTaskEntries(bytes, capacity);

  ZIRCRSProcessMemoryUsage usage{};
  if (ZIRCRSProcessParseMemInfo(bytes.data(), bytes.size(), &usage)) {
    fuzz::fuzzCheck(usage.active % 1024 == 0 && usage.inactive % 1024 == 0 &&
                        usage.wired % 1024 == 0 && usage.free % 1024 == 0,
                    "memory is counted in whole kilobytes");
    fuzz::fuzzCheck(bytes.find("MemFree:") != std::string::npos &&
                        bytes.find("Active:") != std::string::npos &&
                        bytes.find("Inactive:") != std::string::npos,
                    "the required lines are in the file");
  }

  ZIRCRSProcessTaskInfo info{};
  if (ZIRCRSProcessParseStat(bytes.data(), bytes.size(), ticksPerSecond, pageSize, &info)) {
    fuzz::fuzzCheck(ticksPerSecond > 0, "times need a tick rate");
    fuzz::fuzzCheck(info.userTimeMicroseconds < 1'000'000 &&
                        info.systemTimeMicroseconds < 1'000'000,
                    "microseconds stay below a second");
    fuzz::fuzzCheck(info.residentSize % pageSize == 0, "resident memory is whole pages");
    fuzz::fuzzCheck(bytes.find(')') != std::string::npos, "the name is closed");
  }

  char name[kZIRCRSProcessThreadNameSize];
  std::memset(name, 'x', sizeof name);
  ZIRCRSProcessThreadNameFromComm(bytes.data(), bytes.size(), name);
  const std::size_t length = strnlen(name, sizeof name);
  fuzz::fuzzCheck(length < sizeof name, "a name is NUL-terminated within its bound");
  fuzz::fuzzCheck(std::memchr(name, '\n', length) == nullptr, "a name ends at its line");
  fuzz::fuzzCheck(bytes.compare(0, length, name, length) == 0, "a name is the file's start");
  return 0;
}
