// Local stream opening: a broker id opens its registered file, an audio
// reference opens a fresh copy of its source, and any other name is a path.
#include "stream/localstream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hostlayer.h"

namespace hostlayer {
namespace {

// Broker ids are always read with "rb": the registry lists data files, which
// the engine only reads.
ResultCode OpenBrokerId(DataClass *data, void *heap, const char *brokerId, FILE **outFile) {
  char *fullPath = nullptr;
  ResultCode rc = hostlayer_data_GetFullPathName(brokerId, &fullPath, data);
  if (rc == RC_OK) rc = hostlayer_file_Open(data, heap, fullPath, "rb", outFile);
  hostlayer_data_FreeFullPathName(fullPath, data);
  return rc;
}

// What an audio copy holds while it runs. Whatever is still held when it
// ends is released: open files closed, the buffer freed, and a temporary
// file that never became the copy removed.
class AudioCopy {
 public:
  explicit AudioCopy(void *heap) : heap_(heap) {}
  AudioCopy(const AudioCopy &) = delete;
  AudioCopy &operator=(const AudioCopy &) = delete;

  ~AudioCopy() {
    if (source_ != nullptr) hostlayer_file_Close(source_);
    if (temp_ != nullptr) hostlayer_file_Close(temp_);
    if (tempCreated_) remove(tempName_);
    hostlayer_heap_Free(heap_, buffer_);
  }

  ResultCode Run(DataClass *data, const char *sourcePath, const char *mode, FILE **outFile);

 private:
  bool CreateTemp();
  bool CloseSource();
  bool CloseTemp();

  void *heap_;
  FILE *source_ = nullptr;
  FILE *temp_ = nullptr;
  unsigned char *buffer_ = nullptr;
  // A new name in the working directory beside the copy, so that the final
  // rename stays within one directory.
  char tempName_[sizeof ".daf-XXXXXX"] = ".daf-XXXXXX";
  bool tempCreated_ = false;
};

// The temporary file is created exclusively: nothing planted under its name
// (a link above all) is ever followed.
bool AudioCopy::CreateTemp() {
  int fd = mkstemp(tempName_);
  if (fd < 0) return false;
  tempCreated_ = true;
  temp_ = fdopen(fd, "wb");
  if (temp_ == nullptr) {
    close(fd);
    return false;
  }
  return true;
}

bool AudioCopy::CloseSource() {
  FILE *file = source_;
  source_ = nullptr;
  return hostlayer_file_Close(file) == RC_OK;
}

bool AudioCopy::CloseTemp() {
  FILE *file = temp_;
  temp_ = nullptr;
  return hostlayer_file_Close(file) == RC_OK;
}

// The whole source is read in one go and written in one go. The copy only
// replaces ".daf" once it is complete, by a rename: a link planted at ".daf"
// is replaced rather than followed, and a stream still open on an earlier
// copy keeps reading that copy's bytes.
ResultCode AudioCopy::Run(DataClass *data, const char *sourcePath, const char *mode,
                          FILE **outFile) {
  ResultCode rc = hostlayer_file_OpenUTF8(data, heap_, sourcePath, mode, &source_);
  if (rc != RC_OK) return rc;
  // A size that cannot be found reads as 0, so the copy is empty.
  int32_t reported = hostlayer_file_GetSize(source_);
  uint32_t size = reported > 0 ? static_cast<uint32_t>(reported) : 0;
  buffer_ = static_cast<unsigned char *>(hostlayer_heap_Calloc(heap_, size + 1, 1));
  if (buffer_ == nullptr) return RC_OUT_OF_MEMORY;
  int32_t read = hostlayer_file_Read(buffer_, 1, size, source_);
  if (read < 0 || static_cast<uint32_t>(read) != size) return RC_FAILED;
  if (!CloseSource()) return RC_FAILED;
  if (!CreateTemp()) return RC_FAILED;
  if (hostlayer_file_Write(buffer_, 1, size, temp_) != size) return RC_FAILED;
  if (!CloseTemp()) return RC_FAILED;
  if (rename(tempName_, kAudioCopyName) != 0) return RC_FAILED;
  tempCreated_ = false;
  return hostlayer_file_OpenUTF8(data, heap_, kAudioCopyName, "rb", outFile);
}

ResultCode OpenAudioReference(DataClass *data, void *heap, const char *name, const char *mode,
                              FILE **outFile) {
  const char *colon = strchr(name, ':');
  if (AudioPrefixLength(name) > kAudioPrefixMax) return RC_INVALID_ARG;
  AudioCopy copy(heap);
  return copy.Run(data, colon + 1, mode, outFile);
}

}  // namespace
}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_localstream_Open(DataClass *data, void *heap,
                                                               const char *name, const char *mode,
                                                               FILE **outFile) {
  if (outFile == nullptr) return RC_INVALID_ARG;
  *outFile = nullptr;
  if (name == nullptr || mode == nullptr || data == nullptr) return RC_INVALID_ARG;
  switch (hostlayer::ClassifyLocalName(name, mode)) {
    case hostlayer::NameKind::kBrokerId:
      return hostlayer::OpenBrokerId(data, heap, name, outFile);
    case hostlayer::NameKind::kAudioReference:
      return hostlayer::OpenAudioReference(data, heap, name, mode, outFile);
    case hostlayer::NameKind::kPath:
    case hostlayer::NameKind::kFileUrl:  // never given by the local rule
    case hostlayer::NameKind::kNetworkUrl:
      break;
  }
  return hostlayer_file_OpenUTF8(data, heap, name, mode, outFile);
}
