// The capture core's view of its own process while a crash is recorded: the description of every
// thread (registers, unwound stack, name, queue label) and of the process's memory and processor
// use, written as record sections.
//
// Threads are the entries of /proc/self/task. The other threads are stopped by a real-time
// signal (ZIRCRSProcessCaptureSignal) sent to each: its handler leaves in the thread's answer
// slot where its saved machine context lies and the queue label, and waits there until the
// recorder lets it go; the recorder copies the registers out of that context meanwhile. A thread
// that has exited or does not take the signal within kZIRCRSProcessAnswerTimeoutNs (all threads
// together) is given up on: it is written without registers and cannot hold up the recording.
//
// Everything large the recording needs (the thread list and answers, the unwind context, the
// registers being written, the kernel's files as read) is storage of the capture core prepared
// before the crash, for one recording at a time: the holder of the crash-time claim's
// (ZIRCRSCrashTimeRecord.h). What the handler's own stack holds stays within a few kilobytes.
#pragma once

#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSThreadContext.h"

struct ZIRCRSFile;

// The most threads one recording describes; the rest are left out, which the diagnostic log
// says.
inline constexpr std::uint32_t kZIRCRSProcessMaxThreads = 1024;
// How long the recorder waits for the other threads' answers, all of them together.
inline constexpr std::int64_t kZIRCRSProcessAnswerTimeoutNs = 100'000'000;

// Where one thread's answer to the capture signal stands.
enum ZIRCRSThreadAnswerState : int {
  // Not asked (the recorder itself, or no stop was tried).
  ZIRCRSThreadAnswerNone = 0,
  ZIRCRSThreadAnswerRequested = 1,
  // The thread is copying its state; it answers in a moment.
  ZIRCRSThreadAnswerWriting = 2,
  ZIRCRSThreadAnswerAnswered = 3,
  // No answer in time (exited, or the signal blocked): a late answer is refused.
  ZIRCRSThreadAnswerAbandoned = 4,
};

// What one thread left for the recorder from inside its capture-signal handler.
struct ZIRCRSThreadAnswer {
  // The recording's round in the high bits, so that an answer of an earlier recording never
  // counts for a later one, and a ZIRCRSThreadAnswerState in the low three; changed atomically
  // by the recorder and the thread.
  int state;
  // The label of the queue whose task the thread was running, or none; checked with the
  // fault-safe read before it is written.
  const char* queueLabel;
  // The machine context the kernel saved in the thread's signal frame: it stays there while the
  // thread is held, and is read through the fault-safe read.
  const ucontext_t* userContext;
};

struct ZIRCRSProcess {
  // This process's id.
  pid_t task;
  // The thread doing the recording.
  pid_t thisThread;
  // The thread that crashed. Thread ids are unique among live threads and compared whole.
  pid_t crashedThread;
  // The process's thread ids in the order /proc/self/task lists them.
  pid_t* threads;
  std::uint32_t threadCount;
  // The crashed thread's signal context, or none (an exception recorded without a signal).
  ucontext_t* uctx;
  // One answer per entry of threads, filled by ZIRCRSProcessSuspendOtherThreads.
  ZIRCRSThreadAnswer* answers;
};

// Fills the process for a recording: ids, the crashed thread and its context, and the thread
// list (into storage of the capture core, one recording at a time). False for an absent process
// or an unreadable thread list (threadCount 0). Async-signal-safe.
bool ZIRCRSProcessInit(ZIRCRSProcess* process, pid_t crashedThread, ucontext_t* uctx);
// Stops every listed thread but the recorder: each is sent the capture signal, and the call
// waits until all have answered or kZIRCRSProcessAnswerTimeoutNs has passed. False when a
// thread could not be stopped: one that has exited or does not answer in time is given up on;
// a signal that cannot be sent for another reason ends the stopping, and the threads after it
// are not asked. Async-signal-safe.
bool ZIRCRSProcessSuspendOtherThreads(ZIRCRSProcess* process);
// Lets every stopped thread go on. Async-signal-safe.
bool ZIRCRSProcessResumeOtherThreads(ZIRCRSProcess* process);
// The real-time signal that stops the other threads. Its handler stays installed once a
// recording has used it, so that an answer that comes late finds it.
int ZIRCRSProcessCaptureSignal();

// A thread's registers: the crashed thread's from its signal context, the recorder's own as
// they are in the caller of this function, another thread's from the context its answer names
// (only while it is held). Async-signal-safe.
bool ZIRCRSProcessGetThreadState(ZIRCRSProcess* process, pid_t thread,
                                 ZIRCRSThreadContext* context);

// The record sections. Each writes into the open crash-time record file; async-signal-safe.
// "threads": registers and stack of every listed thread; true when every thread was written.
bool ZIRCRSProcessRecordAllThreads(ZIRCRSProcess* process, ZIRCRSFile* file);
// "thread_names": each thread's name (/proc/self/task/<id>/comm), or the empty text.
void ZIRCRSProcessRecordThreadNames(ZIRCRSProcess* process, ZIRCRSFile* file);
// "dispatch_queue_names": the label of the queue each thread was running, or the empty text.
void ZIRCRSProcessRecordDispatchQueueNames(ZIRCRSProcess* process, ZIRCRSFile* file);
// "process_stats": the system's memory (bytes) and this process's size and processor time.
void ZIRCRSProcessRecordStats(ZIRCRSProcess* process, ZIRCRSFile* file);
// "runtime": no object runtime sends messages here and no library leaves crash-info texts, so
// the selector is the empty text and the entries an empty array.
void ZIRCRSProcessRecordRuntimeInfo(ZIRCRSProcess* process, ZIRCRSFile* file);

// The system's memory in bytes, from /proc/meminfo.
struct ZIRCRSProcessMemoryUsage {
  std::uint64_t active;
  std::uint64_t inactive;
  // Memory that cannot be paged out: the locked pages ("Mlocked"), 0 when the kernel does not
  // report them.
  std::uint64_t wired;
  std::uint64_t free;
};
bool ZIRCRSProcessGetMemoryUsage(ZIRCRSProcessMemoryUsage* usage);

// This process's address-space size and resident size in bytes, and its user and system time,
// from /proc/self/stat.
struct ZIRCRSProcessTaskInfo {
  std::uint64_t virtualSize;
  std::uint64_t residentSize;
  std::uint64_t userTimeSeconds;
  std::uint64_t userTimeMicroseconds;
  std::uint64_t systemTimeSeconds;
  std::uint64_t systemTimeMicroseconds;
};
bool ZIRCRSProcessGetInfo(ZIRCRSProcessTaskInfo* info);

// The readers of the kernel's files behind the above, over bytes as read (any bytes: each is
// bounded by the length and never reads past it).
//
// Directory entries as getdents64 fills a buffer: each a header (inode, offset, record length,
// type) and a NUL-terminated name. Appends the names that are thread ids (decimal, above 0,
// within 32 bits) to ids while count < capacity and counts the rest in dropped. False at a
// record that does not fit the buffer or is too short for its name; the ids before it stay.
struct ZIRCRSProcessThreadList {
  pid_t* ids;
  std::uint32_t capacity;
  std::uint32_t count;
  std::uint32_t dropped;
};
bool ZIRCRSProcessParseTaskEntries(const char* entries, std::size_t length,
                                   ZIRCRSProcessThreadList* list);
// /proc/meminfo: "Active:", "Inactive:" and "MemFree:" are required, "Mlocked:" may be missing;
// each value in kB. False when a required line is missing or malformed or a value overflows.
bool ZIRCRSProcessParseMemInfo(const char* text, std::size_t length,
                               ZIRCRSProcessMemoryUsage* usage);
// /proc/self/stat: the fields after the command name's closing parenthesis (the last one in the
// text, since a name may hold parentheses and spaces); user and system time in clock ticks of
// ticksPerSecond, the resident size in pages of pageSize. False when a field is missing or
// malformed or a value overflows.
bool ZIRCRSProcessParseStat(const char* text, std::size_t length, std::uint64_t ticksPerSecond,
                            std::uint64_t pageSize, ZIRCRSProcessTaskInfo* info);
// A thread's name from its comm file: the bytes before the first newline or NUL, at most 63,
// NUL-terminated in name.
inline constexpr std::size_t kZIRCRSProcessThreadNameSize = 64;
void ZIRCRSProcessThreadNameFromComm(const char* bytes, std::size_t length,
                                     char name[kZIRCRSProcessThreadNameSize]);

// The whole file, or as much of it as fits the buffer, with open, read and close alone; -1 when
// it cannot be opened or read. Async-signal-safe.
ssize_t ZIRCRSProcessReadFile(const char* path, char* buffer, std::size_t capacity);
