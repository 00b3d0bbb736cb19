/*
 * Turns a path into one absolute heap string by following the final name's symbolic links by hand,
 * then making only the directory canonical, so that a file not yet made still gets a name.
 * ResolveCachePath copies the path into a stack buffer, which FollowLinks rewrites through
 * LinkStep, one link at a time. Each failure leaves its reason in errno.
 */
#include "commit/resolved_path.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/heap_string.h"
#include "file/file.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

// The kernel's own limit on a chain of symbolic links.
constexpr int kMaxLinkHops = 40;

// Where the link at linkPath points, into next: a relative target is taken
// from the link's own directory. False with errno set.
bool LinkStep(const char *linkPath, char *next) {
  char target[PATH_MAX];
  ssize_t length = readlink(linkPath, target, sizeof target);
  if (length < 0) return false;
  size_t directory = target[0] == '/' ? 0 : DirectoryLength(linkPath);
  // readlink adds no NUL and cuts without an error, so a length that fills target may be a cut
  // name and is refused.
  if (static_cast<size_t>(length) >= sizeof target ||
      directory + static_cast<size_t>(length) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  memmove(next, linkPath, directory);
  memcpy(next + directory, target, static_cast<size_t>(length));
  next[directory + static_cast<size_t>(length)] = '\0';
  return true;
}

// Follows the chain of links that ends at current, in place.
bool FollowLinks(char *current) {
  char next[PATH_MAX];
  for (int hops = 0;; ++hops) {
    struct stat info;
    // A name lstat cannot read ends the chain as a success, since the file need not exist; a
    // missing directory fails later, in realpath.
    if (lstat(current, &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    if (hops == kMaxLinkHops) {
      errno = ELOOP;
      return false;
    }
    if (!LinkStep(current, next)) return false;
    memcpy(current, next, strlen(next) + 1);
  }
}

}  // namespace

ResultCode ResolveCachePath(void *heap, const char *path, char **outResolved) {
  *outResolved = nullptr;
  size_t length = strlen(path);
  if (length == 0 || length >= PATH_MAX) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return RC_FILE_OPEN;
  }
  char current[PATH_MAX];
  memcpy(current, path, length + 1);
  if (!FollowLinks(current)) return RC_FILE_OPEN;
  size_t directoryLength = DirectoryLength(current);
  const char *name = current + directoryLength;
  char directory[PATH_MAX], canonical[PATH_MAX];
  bool whole = name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
  if (whole) {
    // Names a directory itself: made canonical whole.
    if (realpath(current, canonical) == nullptr) return RC_FILE_OPEN;
    name = "";
  } else {
    memcpy(directory, current, directoryLength);
    directory[directoryLength] = '\0';
    // realpath refuses an empty string, so a bare name is resolved against the current directory.
    if (realpath(directoryLength == 0 ? "." : directory, canonical) == nullptr) {
      return RC_FILE_OPEN;
    }
  }
  size_t base = strlen(canonical);
  // The root already ends in a slash: "/" and "x" join as "/x", while "/a" and "x" need one put
  // between them.
  bool slash = !whole && base > 0 && canonical[base - 1] != '/';
  size_t total = base + (slash ? 1 : 0) + strlen(name);
  if (total >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return RC_FILE_OPEN;
  }
  char *resolved = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(total + 1)));
  if (resolved == nullptr) {
    errno = ENOMEM;
    return RC_OUT_OF_MEMORY;
  }
  memcpy(resolved, canonical, base);
  if (slash) resolved[base] = '/';
  memcpy(resolved + base + (slash ? 1 : 0), name, strlen(name) + 1);
  *outResolved = resolved;
  return RC_OK;
}

}  // namespace hostlayer
