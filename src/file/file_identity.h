// What a file is beyond its bytes (inode, mode, owner and group), and what
// keeps a rename over it from keeping that.
#ifndef HOSTLAYER_FILE_FILE_IDENTITY_H_
#define HOSTLAYER_FILE_FILE_IDENTITY_H_

#include <sys/stat.h>

namespace hostlayer {

// Gives the new file at fd the owner, group and mode of the one it
// replaces. False when the process may not set them all.
bool KeepIdentity(int fd, const struct stat &old);

// Whether path is mounted onto its own name (a single-file bind mount, as
// containers make): a rename over it fails. Told by statx where the kernel
// has STATX_ATTR_MOUNT_ROOT, else by a device other than its directory's
// (directory: the open directory of path, or -1).
bool MountedOnItsPath(const char *path, const struct stat &info, int directory);

// Whether this process may write into path itself.
bool Writable(const char *path);

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_FILE_IDENTITY_H_
