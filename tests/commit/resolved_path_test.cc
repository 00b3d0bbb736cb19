// The one name a cache path is known by: links followed to the end of their
// chain, relative ones from their own directory, the directory made
// canonical, also for a file not there yet.
#include <gtest/gtest.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "commit/resolved_path.h"
#include "hostlayer.h"
#include "support/temp_dir.h"

namespace {

using hostlayer_test::TempDir;

struct Resolved {
  ResultCode rc;
  std::string name;
  int error;
};

Resolved Resolve(const std::string &path) {
  char *name = nullptr;
  errno = 0;
  ResultCode rc = hostlayer::ResolveCachePath(nullptr, path.c_str(), &name);
  Resolved resolved{rc, name != nullptr ? name : "", errno};
  hostlayer_heap_Free(nullptr, name);
  return resolved;
}

TEST(ResolvedPath, SpellingsOfOneFileGiveOneName) {
  TempDir dir;
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string root = real;
  dir.MakeDir("a");
  dir.MakeDir("b");
  dir.Write("b/real.lst", "x");
  ASSERT_EQ(symlink("../b/real.lst", (dir / "a/hop").c_str()), 0);
  ASSERT_EQ(symlink("hop", (dir / "a/list").c_str()), 0);
  ASSERT_EQ(symlink((dir / "b/new.hdr").c_str(), (dir / "a/dangling").c_str()), 0);
  ASSERT_EQ(symlink("b", (dir / "alias").c_str()), 0);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  struct Case {
    const char *what;
    std::string path;
    ResultCode rc;
    std::string name;  // for RC_OK
    int error;         // else
  } cases[] = {
      {"the file itself", dir / "b/real.lst", RC_OK, root + "/b/real.lst", 0},
      {"a chain of two relative links", dir / "a/list", RC_OK, root + "/b/real.lst", 0},
      {"dot and dot-dot components", dir / "a/../b/./real.lst", RC_OK, root + "/b/real.lst", 0},
      {"a linked directory", dir / "alias/real.lst", RC_OK, root + "/b/real.lst", 0},
      {"a file not there yet", dir / "alias/new.lst", RC_OK, root + "/b/new.lst", 0},
      {"a link to a file not there yet", dir / "a/dangling", RC_OK, root + "/b/new.hdr", 0},
      {"a link to itself", dir / "loop", RC_FILE_OPEN, "", ELOOP},
      {"a directory that does not exist", dir / "none/l", RC_FILE_OPEN, "", ENOENT},
      {"an empty path", "", RC_FILE_OPEN, "", ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Resolved resolved = Resolve(c.path);
    EXPECT_EQ(resolved.rc, c.rc);
    if (c.rc == RC_OK) {
      EXPECT_EQ(resolved.name, c.name);
    } else {
      EXPECT_EQ(resolved.name, "");
      EXPECT_EQ(resolved.error, c.error);
    }
  }
}

// A relative path is taken from the working directory.
TEST(ResolvedPath, ARelativePathIsTakenFromTheWorkingDirectory) {
  TempDir dir;
  char real[PATH_MAX], saved[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Resolved resolved = Resolve("files.lst");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(resolved.rc, RC_OK);
  EXPECT_EQ(resolved.name, std::string(real) + "/files.lst");
}

}  // namespace
