// The calls that change files, interposed for the whole test program (the
// layer's objects included): counted, and, when a child arms them, the
// process ended just before the k-th, a rename refused, a sync slowed, or
// flock refused. Only the process that arms a fault meets it.
#ifndef HOSTLAYER_TESTS_COMMIT_FILE_CALLS_H_
#define HOSTLAYER_TESTS_COMMIT_FILE_CALLS_H_

#include <string>

namespace commit_test {

struct FileCallFaults {
  // SIGKILL just before the cutAt-th counted call (0: never).
  long cutAt = 0;
  // A rename onto a name ending in refuseRenameOnto fails with refuseErrno.
  std::string refuseRenameOnto;
  int refuseErrno = 0;
  // After that refusal, every fallocate fails with ENOSPC: no room.
  bool noRoomAfterRefusal = false;
  // fsync of a file whose name ends in ".pending~" sleeps this long first.
  int slowStagedSyncMs = 0;
  // flock fails with this errno (0: never).
  int flockErrno = 0;
};

// Arms faults for this process and restarts the count of calls.
void ArmFileCalls(const FileCallFaults &faults);

// The calls counted since ArmFileCalls.
long FileCallsMade();

}  // namespace commit_test

#endif  // HOSTLAYER_TESTS_COMMIT_FILE_CALLS_H_
