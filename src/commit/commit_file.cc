// Staging and placing one file of a commit. Every file is staged under its
// fixed hidden name beside its target, so that a writer cut at any moment
// leaves names the next writer and every reader can find.
#include "commit/commit_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/directory.h"
#include "file/file_identity.h"
#include "file/replace_file.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

ResultCode OpenFailure(int error) { return error == ENOMEM ? RC_OUT_OF_MEMORY : RC_FILE_OPEN; }

// Copies the staged file into place and removes its staged name.
ResultCode CopyStaged(void *heap, const MarkedFile &file, int *error) {
  int from = open(file.staged, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) {
    if (errno == ENOENT) return RC_OK;  // in place already
    *error = errno;
    return OpenFailure(*error);
  }
  struct stat info;
  ResultCode rc = RC_OK;
  if (fstat(from, &info) != 0) {
    *error = errno;
    rc = RC_FILE_OPEN;
  } else {
    rc = WriteInPlace(heap, from, info.st_size, file.target, true, error);
  }
  close(from);
  // A target gone since the commit was opened takes the staged file by name.
  if (rc == RC_FILE_OPEN && *error == ENOENT && rename(file.staged, file.target) == 0) {
    return RC_OK;
  }
  if (rc == RC_OK && unlink(file.staged) != 0 && errno != ENOENT) {
    *error = errno;
    rc = RC_FILE_CLOSE;
  }
  return rc;
}

// Whether the staged name still stands.
bool Staged(const char *staged) {
  struct stat info;
  return lstat(staged, &info) == 0;
}

// Creates the staging file at its fixed name. One that stands there is
// what an earlier writer left: the caller holds the writers' lock.
int CreateStaged(const char *staged) {
  for (int attempt = 0;; ++attempt) {
    int fd = open(staged, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST || attempt == 1) return fd;
    if (unlink(staged) != 0) {
      errno = EEXIST;
      return -1;
    }
  }
}

// Opens a device or FIFO to be written directly. A FIFO without a reader
// fails at once (ENXIO) instead of waiting for one; once open, the writes
// wait as those of a "wb" stream would.
ResultCode OpenDirect(CommitFile *out) {
  int fd = open(out->target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) out->stream = fdopen(fd, "wb");
  if (out->stream == nullptr) {
    out->error = errno;
    if (fd >= 0) close(fd);
    return RC_FILE_OPEN;
  }
  out->fd = fd;
  out->placement = Placement::kDirect;
  return RC_OK;
}

// The placement of a regular file (or none) at the target, for a staging
// file at fd.
Placement Decide(const CommitFile &file, bool exists, const struct stat &old) {
  if (!exists) return Placement::kRename;
  // Other hard links would be cut from the new file, and an owner that
  // cannot be given back would change hands. A file that cannot be
  // written in place is still replaced.
  bool kept = KeepIdentity(file.fd, old);
  bool mustStay = old.st_nlink > 1 || !kept || MountedOnItsPath(file.target, old, file.directory);
  return mustStay && Writable(file.target) ? Placement::kCopy : Placement::kRename;
}

void Release(CommitFile *file) {
  if (file->directory >= 0) close(file->directory);
  file->directory = -1;
  hostlayer_heap_Free(file->heap, file->staged);
  hostlayer_heap_Free(file->heap, file->target);
  file->staged = nullptr;
  file->target = nullptr;
}

bool CloseBytes(CommitFile *file) { return CloseStreamOrDescriptor(&file->stream, &file->fd); }

}  // namespace

ResultCode OpenCommitFile(void *heap, char *target, CommitFile *out) {
  *out = CommitFile{heap, target, nullptr, Placement::kRename, -1, nullptr, -1, 0};
  struct stat old;
  bool exists = lstat(target, &old) == 0;
  ResultCode rc = RC_OK;
  if (exists && !S_ISREG(old.st_mode)) {
    rc = OpenDirect(out);
  } else {
    out->directory = OpenDirectoryOf(heap, target);
    out->staged = StagedName(heap, target);
    if (out->staged == nullptr) {
      out->error = ENOMEM;
      rc = RC_OUT_OF_MEMORY;
    } else {
      out->fd = CreateStaged(out->staged);
      int error = errno;
      if (out->fd >= 0) {
        out->placement = Decide(*out, exists, old);
      } else if (exists && (error == EACCES || error == EPERM || error == EROFS) &&
                 Writable(target)) {
        // The directory refuses new files; the file itself takes them.
        hostlayer_heap_Free(heap, out->staged);
        out->staged = nullptr;
        out->fd = memfd_create("hostlayer-staging", MFD_CLOEXEC);
        error = errno;
        out->placement = Placement::kMemory;
      }
      if (out->fd < 0) {
        out->error = error;
        rc = OpenFailure(error);
      }
    }
  }
  if (rc != RC_OK) {
    if (out->staged != nullptr && out->fd >= 0) (void)unlink(out->staged);
    CloseBytes(out);
    Release(out);
  }
  return rc;
}

ResultCode OpenCommitStream(CommitFile *file) {
  if (file->stream != nullptr) return RC_OK;
  file->stream = fdopen(file->fd, "wb");
  if (file->stream != nullptr) return RC_OK;
  file->error = errno;
  return RC_FILE_OPEN;
}

ResultCode SealCommitFile(CommitFile *file) {
  if (file->stream != nullptr && (fflush(file->stream) != 0 || ferror(file->stream) != 0)) {
    file->error = errno;
    return RC_FILE_CLOSE;
  }
  if (file->placement == Placement::kDirect) return RC_OK;
  // Synced before the commit is decided, so that no marker can name bytes
  // that have not reached the disk. Bytes in memory take no sync.
  if (file->placement != Placement::kMemory && fsync(file->fd) != 0) {
    file->error = errno;
    return RC_FILE_CLOSE;
  }
  if (file->placement == Placement::kRename) return RC_OK;
  struct stat staged;
  if (fstat(file->fd, &staged) != 0) {
    file->error = errno;
    return RC_WRITE;
  }
  return ReserveInPlace(file->target, staged.st_size, &file->error) ? RC_OK : RC_WRITE;
}

ResultCode PutMarkedFile(void *heap, const MarkedFile &file, int *error) {
  if (file.placement == Placement::kRename) {
    if (rename(file.staged, file.target) == 0) return RC_OK;
    *error = errno;
    if (*error == ENOENT && !Staged(file.staged)) return RC_OK;  // in place already
    // A file mounted onto its path that the open could not tell, or a
    // target on another file system: the bytes are copied instead.
    if (*error != EBUSY && *error != EXDEV) return RC_FILE_CLOSE;
  }
  return CopyStaged(heap, file, error);
}

ResultCode PlaceCommitFile(CommitFile *file) {
  switch (file->placement) {
    case Placement::kDirect:
      return RC_OK;
    case Placement::kMemory: {
      struct stat info;
      if (fstat(file->fd, &info) != 0) {
        file->error = errno;
        return RC_WRITE;
      }
      return WriteInPlace(file->heap, file->fd, info.st_size, file->target, true, &file->error);
    }
    case Placement::kRename:
    case Placement::kCopy:
      break;
  }
  MarkedFile marked{file->placement, file->target, file->staged};
  return PutMarkedFile(file->heap, marked, &file->error);
}

void AbandonCommitFile(CommitFile *file) {
  CloseBytes(file);
  if (file->staged != nullptr) (void)unlink(file->staged);
  Release(file);
}

ResultCode CloseCommitFile(CommitFile *file) {
  ResultCode rc = CloseBytes(file) ? RC_OK : RC_FILE_CLOSE;
  if (rc != RC_OK) file->error = errno;
  Release(file);
  return rc;
}

}  // namespace hostlayer
