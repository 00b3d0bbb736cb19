// What a test needs beyond an ordinary user, and the skips where it cannot
// have it. Packages build and test as an ordinary user (a build daemon's, a
// developer's), where a test that needs root, another uid or a mount must
// skip with a message, never fail.
//
//   SKIP_UNLESS_ROOT("to give files away");   // root, able to drop to kNobody
//   SmallTmpfs tmpfs(dir, "64k");
//   SKIP_UNLESS_MOUNTED(tmpfs, "a small tmpfs");
#ifndef HOSTLAYER_TESTS_SUPPORT_PRIVILEGES_H_
#define HOSTLAYER_TESTS_SUPPORT_PRIVILEGES_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/child_process.h"

namespace hostlayer_test {

// Why this process cannot act as root here, or "" where it can.
inline std::string WhyNotRoot() {
  if (geteuid() != 0) return "the tests run as uid " + std::to_string(geteuid()) + ", not root";
  if (!CanDropToNobody()) return "root here cannot switch a child to uid 65534";
  return "";
}

}  // namespace hostlayer_test

// Skips the current test unless it runs as root (another uid, files given
// away, device nodes); need says what for.
#define SKIP_UNLESS_ROOT(need)                                                 \
  do {                                                                         \
    const std::string why_not_root_ = ::hostlayer_test::WhyNotRoot();          \
    if (!why_not_root_.empty())                                                \
      GTEST_SKIP() << "needs root " << (need) << ": " << why_not_root_;        \
  } while (0)

// Skips the current test unless mount (a ScopedMount of support/mounts.h)
// was made; what names it in the message.
#define SKIP_UNLESS_MOUNTED(mount, what)                                       \
  do {                                                                         \
    if (!(mount).mounted())                                                    \
      GTEST_SKIP() << "cannot mount " << (what) << " here: " << (mount).why(); \
  } while (0)

#endif  // HOSTLAYER_TESTS_SUPPORT_PRIVILEGES_H_
