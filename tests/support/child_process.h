// Running part of a test in a forked child: under an unprivileged user, or
// with limits that must not touch the test process.
#ifndef HOSTLAYER_TESTS_SUPPORT_CHILD_PROCESS_H_
#define HOSTLAYER_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <grp.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace hostlayer_test {

// The unprivileged user and group the tests drop to.
constexpr uid_t kNobody = 65534;

// What InChild gives when the child could not report (it died or could not
// be started).
constexpr uint32_t kChildLost = 0xFFFFFFFFu;

// Runs call in a forked child and gives back what it returned. With
// asNobody the child first drops to kNobody (group first, then user), which
// needs root: CanDropToNobody() tells whether that works here.
inline uint32_t InChild(const std::function<uint32_t()> &call, bool asNobody = false) {
  int ends[2];
  if (pipe(ends) != 0) return kChildLost;
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    uint32_t result = kChildLost;
    if (!asNobody || (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0))
      result = call();
    ssize_t ignored = write(ends[1], &result, sizeof result);
    (void)ignored;
    _exit(0);
  }
  close(ends[1]);
  uint32_t result = kChildLost;
  if (child < 0 || read(ends[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result))
    result = kChildLost;
  close(ends[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return result;
}

// Whether a child can drop to kNobody here: tried once in a forked child,
// since root in a container may lack the right to change its uid. Tests
// skip with SKIP_UNLESS_ROOT (support/privileges.h) where it cannot.
inline bool CanDropToNobody() {
  static const bool can =
      geteuid() == 0 && InChild([] { return getuid() == kNobody ? 1u : 0u; }, true) == 1u;
  return can;
}

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_CHILD_PROCESS_H_
