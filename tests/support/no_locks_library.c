/* Storage that keeps no locks, as a network file system without its lock service has it: preloaded
   into a child (LD_PRELOAD), every lock call on a file below the folder that
   VILMO_TEST_NO_LOCKS_UNDER names fails with ENOLCK, whatever it asks (taking, testing or letting
   go), while files elsewhere and every other call go on to the next definition, the C library's.
   VILMO_TEST_NO_LOCKS_OF narrows it to one kind, as a network file system whose locks of the other
   kind are kept on the client has it: "fcntl" (fcntl's and lockf's record locks) or "flock".
   Lock calls come from any thread and from signal handlers too: nothing here allocates, and the
   folder and the next definitions are looked up once, as the library is loaded. C, and built
   without the sanitizers, so that it loads into any program. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#define EXPORTED __attribute__((visibility("default")))

/* The folder, without a trailing slash ("/" stays as it is); empty when the variable is unset or
   not an absolute path: then nothing is refused. */
static char gFolder[4096];
static size_t gFolderLength;
static int gFolderRead;
/* Which kinds are refused below the folder. */
static int gRefusesFlock = 1;
static int gRefusesRecordLocks = 1;

typedef int (*FlockFunction)(int, int);
typedef int (*FcntlFunction)(int, int, ...);
typedef int (*LockfFunction)(int, int, off_t);
typedef int (*Lockf64Function)(int, int, off64_t);

static FlockFunction gNextFlock;
static FcntlFunction gNextFcntl;
static FcntlFunction gNextFcntl64;
static LockfFunction gNextLockf;
static Lockf64Function gNextLockf64;

static void readFolder(void) {
  const char* folder = getenv("VILMO_TEST_NO_LOCKS_UNDER");
  const char* kind = getenv("VILMO_TEST_NO_LOCKS_OF");
  gFolderRead = 1;
  if (kind != NULL && strcmp(kind, "fcntl") == 0) gRefusesFlock = 0;
  if (kind != NULL && strcmp(kind, "flock") == 0) gRefusesRecordLocks = 0;
  if (folder == NULL || folder[0] != '/') return;
  size_t length = strlen(folder);
  while (length > 1 && folder[length - 1] == '/') --length;
  if (length >= sizeof gFolder) return;
  memcpy(gFolder, folder, length);
  gFolder[length] = '\0';
  gFolderLength = length;
}

/* The C library calls lock functions of its own before this library's constructor has run (other
   libraries' constructors may too): each entry point looks its next definition up itself when it
   is still missing. No thread but the first runs that early. */
static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

__attribute__((constructor)) static void loaded(void) {
  if (!gFolderRead) readFolder();
  if (gNextFlock == NULL) gNextFlock = (FlockFunction)next("flock");
  if (gNextFcntl == NULL) gNextFcntl = (FcntlFunction)next("fcntl");
  if (gNextFcntl64 == NULL) gNextFcntl64 = (FcntlFunction)next("fcntl64");
  if (gNextLockf == NULL) gNextLockf = (LockfFunction)next("lockf");
  if (gNextLockf64 == NULL) gNextLockf64 = (Lockf64Function)next("lockf64");
}

/* Whether the open file lies below the folder, by the path the kernel keeps for the descriptor
   (a file removed meanwhile keeps its path with " (deleted)" after it). */
static int belowTheFolder(int fd) {
  if (!gFolderRead) readFolder();
  if (gFolderLength == 0 || fd < 0) return 0;
  char link[32] = "/proc/self/fd/";
  size_t at = strlen(link);
  char digits[16];
  size_t count = 0;
  unsigned value = (unsigned)fd;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) link[at++] = digits[--count];
  link[at] = '\0';
  char path[sizeof gFolder + 1];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0 || (size_t)length < gFolderLength) return 0;
  path[length] = '\0';
  if (memcmp(path, gFolder, gFolderLength) != 0) return 0;
  /* The folder itself, or a name inside it; not a sibling whose name only starts the same. */
  return gFolderLength == 1 || path[gFolderLength] == '\0' || path[gFolderLength] == '/';
}

static int isLockCommand(int command) {
  if (command == F_GETLK || command == F_SETLK || command == F_SETLKW) return 1;
#ifdef F_GETLK64
  if (command == F_GETLK64 || command == F_SETLK64 || command == F_SETLKW64) return 1;
#endif
#ifdef F_OFD_GETLK
  if (command == F_OFD_GETLK || command == F_OFD_SETLK || command == F_OFD_SETLKW) return 1;
#endif
  return 0;
}

static int refused(void) {
  errno = ENOLCK;
  return -1;
}

EXPORTED int flock(int fd, int operation) {
  if (belowTheFolder(fd) && gRefusesFlock) return refused();
  if (gNextFlock == NULL) gNextFlock = (FlockFunction)next("flock");
  return gNextFlock(fd, operation);
}

/* The third argument, when there is one, is an int or a pointer; either travels whole as a
   pointer-sized value. */
static int passFcntl(FcntlFunction* nextFunction, const char* name, int fd, int command,
                     void* argument) {
  if (isLockCommand(command) && belowTheFolder(fd) && gRefusesRecordLocks) return refused();
  if (*nextFunction == NULL) *nextFunction = (FcntlFunction)next(name);
  return (*nextFunction)(fd, command, argument);
}

EXPORTED int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return passFcntl(&gNextFcntl, "fcntl", fd, command, argument);
}

EXPORTED int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return passFcntl(&gNextFcntl64, "fcntl64", fd, command, argument);
}

/* The C library's lockf goes to the system without calling fcntl through its entry point. */
EXPORTED int lockf(int fd, int command, off_t length) {
  if (belowTheFolder(fd) && gRefusesRecordLocks) return refused();
  if (gNextLockf == NULL) gNextLockf = (LockfFunction)next("lockf");
  return gNextLockf(fd, command, length);
}

EXPORTED int lockf64(int fd, int command, off64_t length) {
  if (belowTheFolder(fd) && gRefusesRecordLocks) return refused();
  if (gNextLockf64 == NULL) gNextLockf64 = (Lockf64Function)next("lockf64");
  return gNextLockf64(fd, command, length);
}
