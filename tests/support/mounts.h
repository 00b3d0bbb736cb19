// The mounts the tests make to meet real faults: a small tmpfs, a file
// system in a loop-mounted image, a file bind-mounted onto a path. Each is
// unmounted when it goes; mounted() is false where this machine refuses it
// (no root, no loop device, no mkfs), for the test to skip with a message
// (SKIP_UNLESS_MOUNTED of support/privileges.h), which why() gives.
#ifndef HOSTLAYER_TESTS_SUPPORT_MOUNTS_H_
#define HOSTLAYER_TESTS_SUPPORT_MOUNTS_H_

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace hostlayer_test {

// What each mount below is: a directory or file mounted on, unmounted when
// the object goes.
class ScopedMount {
 public:
  ScopedMount(const ScopedMount &) = delete;
  ScopedMount &operator=(const ScopedMount &) = delete;
  bool mounted() const { return mounted_; }
  // Why the mount was refused, for a skip's message.
  const std::string &why() const { return why_; }
  // Unmounts now, without detaching: false while anything still holds a
  // file or directory open in it (EBUSY), which a test of a leak can ask.
  bool Unmount() {
    mounted_ = mounted_ && umount(onto_.c_str()) != 0;
    return !mounted_;
  }

 protected:
  explicit ScopedMount(const std::string &onto) : onto_(onto) {}
  ~ScopedMount() {
    if (mounted_) umount2(onto_.c_str(), MNT_DETACH);
  }

  // Notes why a refused mount failed: the system's reason, and
  // whether the process has root.
  void NoteFailure(const std::string &reason) {
    if (mounted_) return;
    why_ = reason;
    if (geteuid() != 0) why_ += " (the tests run as uid " + std::to_string(geteuid()) + ", not root)";
  }

  std::string onto_;
  bool mounted_ = false;
  std::string why_;
};

// A tmpfs of size (a mount option such as "64k") on dir.
class SmallTmpfs : public ScopedMount {
 public:
  SmallTmpfs(const std::string &dir, const std::string &size) : ScopedMount(dir) {
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    NoteFailure(strerror(errno));
  }
};

// An image file of size (as truncate takes it, "16M") made by make (a mkfs
// command line such as "mke2fs -q -t ext2", given the image as its last
// argument) and loop-mounted on dir.
class LoopImage : public ScopedMount {
 public:
  LoopImage(const std::string &image, const std::string &dir, const std::string &size,
            const std::string &make)
      : ScopedMount(dir) {
    std::string made = "truncate -s " + size + " '" + image + "' && " + make + " '" + image +
                       "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + dir +
                       "' 2>/dev/null";
    mounted_ = system(made.c_str()) == 0;
    NoteFailure("making or loop-mounting the image failed");
  }
};

// The file at from bind-mounted onto the path onto (from itself for a file
// mounted on its own path), as containers mount single files: a rename over
// the path then fails with EBUSY.
class BindMount : public ScopedMount {
 public:
  BindMount(const std::string &from, const std::string &onto) : ScopedMount(onto) {
    mounted_ = mount(from.c_str(), onto.c_str(), "none", MS_BIND, nullptr) == 0;
    NoteFailure(strerror(errno));
  }
};

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_MOUNTS_H_
