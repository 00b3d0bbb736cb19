// Definitions of the file-changing calls that take the place of libc's for
// the whole program (linked with -rdynamic, so that the layer's calls come
// here) and forward to the next definition. No system header that declares
// them is included: on i386 those rename the calls to their 64-bit forms.
#include "commit/file_calls.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include <string>

extern "C" {
pid_t getpid(void);
int kill(pid_t pid, int signal);
ssize_t readlink(const char *path, char *buffer, size_t size);
}

namespace commit_test {
namespace {

constexpr int kKillSignal = 9;  // SIGKILL, on every Linux architecture
// Flags of open(2) that create or cut a file (asm-generic values, the same
// on x86_64 and i386).
constexpr int kCreate = 0100, kTruncate = 01000, kTemporary = 020000000 | 0200000;

FileCallFaults faults;
long calls = 0;
bool refused = false;

void Count() {
  ++calls;
  // As a kill would: no handler, no exit code of the process's own (nor a
  // leak report of a checker around it).
  if (faults.cutAt > 0 && calls == faults.cutAt) kill(getpid(), kKillSignal);
}

bool EndsWith(const char *text, const std::string &end) {
  size_t length = strlen(text);
  return !end.empty() && length >= end.size() &&
         memcmp(text + length - end.size(), end.data(), end.size()) == 0;
}

bool RenameRefused(const char *to) {
  if (faults.refuseErrno == 0 || !EndsWith(to, faults.refuseRenameOnto)) return false;
  refused = true;
  errno = faults.refuseErrno;
  return true;
}

bool NoRoom() {
  if (!refused || !faults.noRoomAfterRefusal) return false;
  errno = ENOSPC;
  return true;
}

void SlowSync(int fd) {
  if (faults.slowStagedSyncMs == 0) return;
  char self[64], name[4096];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(self, name, sizeof name - 1);
  if (length <= 0) return;
  name[length] = '\0';
  if (!EndsWith(name, ".pending~")) return;
  struct timespec pause = {faults.slowStagedSyncMs / 1000, (faults.slowStagedSyncMs % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

template <typename Function>
Function Next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void ArmFileCalls(const FileCallFaults &armed) {
  faults = armed;
  calls = 0;
  refused = false;
}

long FileCallsMade() { return calls; }

}  // namespace commit_test

using commit_test::Count;
using commit_test::Next;

#define FORWARD(name, type, ...) \
  static auto next = Next<type>(name); \
  return next(__VA_ARGS__)

extern "C" {

int rename(const char *from, const char *to) {
  Count();
  if (commit_test::RenameRefused(to)) return -1;
  FORWARD("rename", int (*)(const char *, const char *), from, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  Count();
  if (commit_test::RenameRefused(to)) return -1;
  FORWARD("renameat2", int (*)(int, const char *, int, const char *, unsigned), fromDir, from,
          toDir, to, flags);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  Count();
  FORWARD("linkat", int (*)(int, const char *, int, const char *, int), fromDir, from, toDir, to,
          flags);
}

int unlink(const char *path) {
  Count();
  FORWARD("unlink", int (*)(const char *), path);
}

int fsync(int fd) {
  Count();
  commit_test::SlowSync(fd);
  FORWARD("fsync", int (*)(int), fd);
}

int ftruncate(int fd, long length) {
  Count();
  FORWARD("ftruncate", int (*)(int, long), fd, length);
}

int ftruncate64(int fd, long long length) {
  Count();
  FORWARD("ftruncate64", int (*)(int, long long), fd, length);
}

int fallocate(int fd, int mode, long offset, long length) {
  Count();
  if (commit_test::NoRoom()) return -1;
  FORWARD("fallocate", int (*)(int, int, long, long), fd, mode, offset, length);
}

int fallocate64(int fd, int mode, long long offset, long long length) {
  Count();
  if (commit_test::NoRoom()) return -1;
  FORWARD("fallocate64", int (*)(int, int, long long, long long), fd, mode, offset, length);
}

ssize_t write(int fd, const void *bytes, size_t count) {
  Count();
  FORWARD("write", ssize_t (*)(int, const void *, size_t), fd, bytes, count);
}

ssize_t copy_file_range(int from, long long *fromAt, int to, long long *toAt, size_t count,
                        unsigned flags) {
  Count();
  FORWARD("copy_file_range", ssize_t (*)(int, long long *, int, long long *, size_t, unsigned),
          from, fromAt, to, toAt, count, flags);
}

ssize_t splice(int from, long long *fromAt, int to, long long *toAt, size_t count,
               unsigned flags) {
  Count();
  FORWARD("splice", ssize_t (*)(int, long long *, int, long long *, size_t, unsigned), from,
          fromAt, to, toAt, count, flags);
}

#define OPEN_WITH_MODE(name, ...)                                   \
  unsigned mode = 0;                                                \
  if ((flags & (commit_test::kCreate | commit_test::kTemporary)) != 0) { \
    va_list rest;                                                   \
    va_start(rest, flags);                                          \
    mode = va_arg(rest, unsigned);                                  \
    va_end(rest);                                                   \
  }                                                                 \
  if ((flags & (commit_test::kCreate | commit_test::kTruncate | commit_test::kTemporary)) != 0) \
    Count();                                                        \
  FORWARD(name, __VA_ARGS__, mode)

int open(const char *path, int flags, ...) {
  OPEN_WITH_MODE("open", int (*)(const char *, int, unsigned), path, flags);
}

int open64(const char *path, int flags, ...) {
  OPEN_WITH_MODE("open64", int (*)(const char *, int, unsigned), path, flags);
}

int openat(int dir, const char *path, int flags, ...) {
  OPEN_WITH_MODE("openat", int (*)(int, const char *, int, unsigned), dir, path, flags);
}

int openat64(int dir, const char *path, int flags, ...) {
  OPEN_WITH_MODE("openat64", int (*)(int, const char *, int, unsigned), dir, path, flags);
}

int flock(int fd, int operation) {
  if (commit_test::faults.flockErrno != 0) {
    errno = commit_test::faults.flockErrno;
    return -1;
  }
  FORWARD("flock", int (*)(int, int), fd, operation);
}

}  // extern "C"
