// The mounts the tests make to meet real faults: a small tmpfs, a file
// system in a loop-mounted image, a file bind-mounted onto a path. Each is
// unmounted when it goes; mounted() is false where this machine refuses it
// (no root, no loop device, no mkfs), for the test to skip with a message.
#ifndef HOSTLAYER_TESTS_SUPPORT_MOUNTS_H_
#define HOSTLAYER_TESTS_SUPPORT_MOUNTS_H_

#include <stdlib.h>
#include <sys/mount.h>

#include <string>

namespace hostlayer_test {

// A tmpfs of size (a mount option such as "64k") on dir.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string &dir, const std::string &size) : dir_(dir) {
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs &) = delete;
  SmallTmpfs &operator=(const SmallTmpfs &) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// An image file of size (as truncate takes it, "16M") made by make (a mkfs
// command line such as "mke2fs -q -t ext2", given the image as its last
// argument) and loop-mounted on dir.
class LoopImage {
 public:
  LoopImage(const std::string &image, const std::string &dir, const std::string &size,
            const std::string &make)
      : image_(image), dir_(dir) {
    std::string made = "truncate -s " + size + " '" + image + "' && " + make + " '" + image +
                       "' >/dev/null 2>&1";
    mounted_ = system(made.c_str()) == 0 && Mount();
  }
  ~LoopImage() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  LoopImage(const LoopImage &) = delete;
  LoopImage &operator=(const LoopImage &) = delete;
  bool mounted() const { return mounted_; }

 private:
  bool Mount() const {
    return system(("mount -o loop '" + image_ + "' '" + dir_ + "' 2>/dev/null").c_str()) == 0;
  }

  std::string image_, dir_;
  bool mounted_ = false;
};

// The file at from bind-mounted onto the path onto (from itself for a file
// mounted on its own path), as containers mount single files: a rename over
// the path then fails with EBUSY.
class BindMount {
 public:
  BindMount(const std::string &from, const std::string &onto) : onto_(onto) {
    mounted_ = mount(from.c_str(), onto.c_str(), "none", MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted_) umount2(onto_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount &) = delete;
  BindMount &operator=(const BindMount &) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string onto_;
  bool mounted_ = false;
};

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_MOUNTS_H_
