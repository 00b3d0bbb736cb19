/*
 * Carries a replaced file's owner, group and mode over to its successor, and tells whether a path
 * is a mount point or writable.
 */
#include "file/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostlayer {

bool KeepIdentity(int fd, const struct stat &old) {
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  // Matching ids need no fchown, which an unprivileged process may be refused; after a refusal the
  // mode is still set.
  bool owned = (made.st_uid == old.st_uid && made.st_gid == old.st_gid) ||
               fchown(fd, old.st_uid, old.st_gid) == 0;
  // After the owner, which clears the set-id bits.
  return fchmod(fd, old.st_mode & 07777) == 0 && owned;
}

bool MountedOnItsPath(const char *path, const struct stat &info, int directory) {
  struct statx extra;
  // The mask tells whether the attribute is reported at all; if not, the devices are compared.
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &extra) == 0 &&
      (extra.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (extra.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat parent;
  return directory >= 0 && fstat(directory, &parent) == 0 && parent.st_dev != info.st_dev;
}

// AT_EACCESS checks the effective ids, as open does, not the real ones.
bool Writable(const char *path) { return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0; }

}  // namespace hostlayer
