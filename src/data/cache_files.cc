// The registry cache files: the header file holds the broker header text, the
// list file one "id TAB path CR LF" line per entry. Both are written right
// after a scan and read back by a start-up that does not scan.
#include <string.h>
#include <sys/stat.h>

#include "data/replace_file.h"
#include "data/service_table.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

char *CopyBytes(void *heap, const char *bytes, size_t length) {
  auto *copy = static_cast<char *>(hostlayer_heap_Malloc(heap, static_cast<uint32_t>(length + 1)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool WriteBytes(const char *bytes, size_t length, FILE *stream) {
  uint32_t count = static_cast<uint32_t>(length);
  return hostlayer_file_Write(bytes, 1, count, stream) == count;
}

ResultCode WriteHeaderFile(DataClass *data, void *heap, const char *path, const char *text) {
  ReplacementFile file;
  ResultCode rc = OpenReplacement(data, heap, path, &file);
  if (rc != RC_OK) return rc;
  if (text == nullptr) text = "";
  if (!WriteBytes(text, strlen(text), file.stream)) {
    AbandonReplacement(&file);
    return RC_WRITE;
  }
  return CommitReplacement(&file);
}

ResultCode WriteListLine(void *heap, const FileEntry *entry, FILE *stream) {
  const char *brokerId = entry->brokerId != nullptr ? entry->brokerId : "";
  const char *fullPath = entry->fullPath != nullptr ? entry->fullPath : "";
  size_t idLength = strlen(brokerId);
  char *idCopy = CopyBytes(heap, brokerId, idLength);
  if (idCopy == nullptr) return RC_OUT_OF_MEMORY;
  bool written = WriteBytes(idCopy, idLength, stream);
  hostlayer_heap_Free(heap, idCopy);
  written = written && WriteBytes("\t", 1, stream) &&
            WriteBytes(fullPath, strlen(fullPath), stream) && WriteBytes("\r\n", 2, stream);
  return written ? RC_OK : RC_WRITE;
}

bool HasByte(const char *text, char byte) { return strchr(text, byte) != nullptr; }

// Whether a list line made of this id and path reads back as the same entry.
// The reader ends a line at LF and the id at the first TAB, drops the blanks
// and CRs before an entry, the spaces before the TAB and the blanks and CR
// after the path, takes a path under two bytes for a broken line, and skips
// a byte-order mark at the start of the file.
bool ReadsBack(const char *id, const char *path, bool firstLine) {
  size_t idLength = strlen(id), pathLength = strlen(path);
  if (idLength == 0 || IsBlank(id[0]) || id[0] == '\r' || id[idLength - 1] == ' ') return false;
  if (HasByte(id, '\t') || HasByte(id, '\n') || HasByte(path, '\n')) return false;
  if (firstLine && strncmp(id, "\xEF\xBB\xBF", 3) == 0) return false;
  if (pathLength < 2 || IsBlank(path[0])) return false;
  char last = path[pathLength - 1];
  return !IsBlank(last) && last != '\r';
}

// A list file that would read back to other entries is not written at all.
bool ListReadsBack(const FileEntry *list) {
  for (const FileEntry *entry = list; entry != nullptr; entry = entry->next) {
    const char *id = entry->brokerId != nullptr ? entry->brokerId : "";
    const char *path = entry->fullPath != nullptr ? entry->fullPath : "";
    if (!ReadsBack(id, path, entry == list)) return false;
  }
  return true;
}

ResultCode WriteListFile(DataClass *data, void *heap, const char *path, const FileEntry *list) {
  ReplacementFile file;
  ResultCode rc = OpenReplacement(data, heap, path, &file);
  if (rc != RC_OK) return rc;
  for (const FileEntry *entry = list; entry != nullptr; entry = entry->next) {
    rc = WriteListLine(heap, entry, file.stream);
    if (rc != RC_OK) {
      AbandonReplacement(&file);
      return rc;
    }
  }
  return CommitReplacement(&file);
}

// Opens a cache file for reading. A directory opens on this platform and
// reads as nothing; it is refused, so that it does not pass for an empty
// registry.
ResultCode OpenForReading(DataClass *data, void *heap, const char *path, FILE **outFile) {
  ResultCode rc = hostlayer_file_Open(data, heap, path, "rb", outFile);
  if (rc != RC_OK) return rc;
  struct stat info;
  if (fstat(fileno(*outFile), &info) == 0 && S_ISDIR(info.st_mode)) {
    hostlayer_file_Close(*outFile);
    *outFile = nullptr;
    return RC_FILE_OPEN;
  }
  return RC_OK;
}

// Every byte of an open file and a NUL after them, in one read into one
// block of the file's size plus one byte.
ResultCode ReadWhole(void *heap, FILE *file, char **outText, uint32_t *outSize) {
  int32_t reported = hostlayer_file_GetSize(file);
  uint32_t size = reported > 0 ? static_cast<uint32_t>(reported) : 0;
  char *text = static_cast<char *>(hostlayer_heap_Malloc(heap, size + 1));
  if (text == nullptr) return RC_OUT_OF_MEMORY;
  if (hostlayer_file_Read(text, 1, size, file) != static_cast<int32_t>(size)) {
    hostlayer_heap_Free(heap, text);
    return RC_READ;
  }
  text[size] = '\0';
  *outText = text;
  *outSize = size;
  return RC_OK;
}

// A zero-byte file reads as an empty text, not as null.
ResultCode ReadHeaderFile(DataClass *data, void *heap, const char *path, char **outText) {
  FILE *file = nullptr;
  ResultCode rc = OpenForReading(data, heap, path, &file);
  if (rc != RC_OK) return rc;
  uint32_t size = 0;
  rc = ReadWhole(heap, file, outText, &size);
  hostlayer_file_Close(file);
  return rc;
}

// Where the id of the entry at start ends. A line that holds a TAB ends its
// id at the first TAB, less the spaces right before it: the writer always
// separates with a TAB, so an id such as "my voice" reads back whole. Without
// a TAB in the line the first space or TAB ends the id, wherever it comes;
// null when the text ends first.
const char *IdEnd(const char *start) {
  const char *at = start + strcspn(start, "\t\n");
  if (*at == '\t') {
    while (at > start && at[-1] == ' ') --at;
    return at;
  }
  at = start + strcspn(start, " \t");
  return *at == '\0' ? nullptr : at;
}

ResultCode ParseEntry(void *heap, const char **cursor, FileEntry *entry) {
  const char *start = *cursor;
  const char *idEnd = IdEnd(start);
  if (idEnd == nullptr) return RC_READ;
  char *id = CopyBytes(heap, start, static_cast<size_t>(idEnd - start));
  if (id == nullptr) return RC_OUT_OF_MEMORY;

  const char *path = idEnd;
  while (IsBlank(*path)) ++path;
  const char *pathEnd = strchrnul(path, '\n');
  while (pathEnd > path && (IsBlank(pathEnd[-1]) || pathEnd[-1] == '\r')) --pathEnd;
  // A path of one byte is taken as the remains of a broken line.
  if (pathEnd - path < 2) {
    hostlayer_heap_Free(heap, id);
    return RC_READ;
  }
  char *fullPath = CopyBytes(heap, path, static_cast<size_t>(pathEnd - path));
  if (fullPath == nullptr) {
    hostlayer_heap_Free(heap, id);
    return RC_OUT_OF_MEMORY;
  }
  entry->brokerId = id;
  entry->fullPath = fullPath;
  entry->storedData = 0;

  const char *next = pathEnd;
  while (IsBlank(*next) || *next == '\r' || *next == '\n') ++next;
  *cursor = next;
  return RC_OK;
}

bool HasByteOrderMark(const char *text, uint32_t size) {
  return size >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// Links one entry per counted line from link on, stopping at the first
// failure. The entry whose parse failed stays linked, holding no strings.
// The lasting index of the list that link ends, if any, gets room for every
// line first, so that it takes the entries in without allocating.
ResultCode LinkEntries(void *heap, const char *text, uint32_t size, FileEntry **link) {
  ServicesLock lock;
  IdIndex *index = IndexForChange(link);
  uint32_t count = hostlayer_list_CountEntries(text, static_cast<int32_t>(size));
  if (index != nullptr && count > 0) {
    bool room = index->on() ? index->Reserve(count) : index->state() != IdIndex::State::kNoMemory;
    if (!room) return RC_OUT_OF_MEMORY;
  }
  const char *cursor = HasByteOrderMark(text, size) ? text + 3 : text;
  ResultCode rc = RC_OK;
  for (uint32_t i = 0; i < count && rc == RC_OK; ++i) {
    auto *entry = static_cast<FileEntry *>(hostlayer_heap_Calloc(heap, 1, sizeof(FileEntry)));
    *link = entry;
    if (entry == nullptr) {
      rc = RC_OUT_OF_MEMORY;
      break;
    }
    rc = hostlayer_list_GetEntry(heap, &cursor, entry);
    link = &entry->next;
    if (index != nullptr) index->Stage(entry);
  }
  // An entry left without strings turns the index off.
  if (index != nullptr) index->Chain();
  return rc;
}

ResultCode ReadListFile(DataClass *data, void *heap, const char *path, FileEntry **link) {
  FILE *file = nullptr;
  ResultCode rc = OpenForReading(data, heap, path, &file);
  if (rc != RC_OK) return rc;
  char *text = nullptr;
  uint32_t size = 0;
  rc = ReadWhole(heap, file, &text, &size);
  if (rc == RC_OK) {
    rc = LinkEntries(heap, text, size, link);
    hostlayer_heap_Free(heap, text);
  }
  hostlayer_file_Close(file);
  return rc;
}

}  // namespace
}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_data_StoreDataFiles(const char *headerText,
                                                                  FileEntry *list, DataClass *data,
                                                                  void *heap,
                                                                  const char *headerFilePath,
                                                                  const char *listFilePath) {
  if (headerFilePath == nullptr && listFilePath == nullptr) return RC_OK;
  if (headerFilePath == nullptr || listFilePath == nullptr) return RC_INVALID_ARG;
  if (!hostlayer::ListReadsBack(list)) return RC_WRITE;
  ResultCode rc = hostlayer::WriteHeaderFile(data, heap, headerFilePath, headerText);
  if (rc != RC_OK) return rc;
  return hostlayer::WriteListFile(data, heap, listFilePath, list);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_GetBinaryBrokerFile(DataClass *data, void *heap,
                                                                  const char *path,
                                                                  char **outHeaderText) {
  *outHeaderText = nullptr;
  return hostlayer::ReadHeaderFile(data, heap, path, outHeaderText);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_ParseListFile(DataClass *data, void *heap,
                                                            const char *path, FileEntry **link) {
  return hostlayer::ReadListFile(data, heap, path, link);
}

extern "C" HOSTLAYER_API uint32_t hostlayer_list_CountEntries(const char *text, int32_t length) {
  if (length <= 0) return 0;
  // The deciding byte is the last one that is not a space or a TAB; the
  // first byte decides when all the others are blanks.
  int32_t deciding = length - 1;
  while (deciding > 0 && hostlayer::IsBlank(text[deciding])) --deciding;
  uint32_t count = text[deciding] != '\n' ? 1u : 0u;
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] == '\n') ++count;
  }
  return count;
}

extern "C" HOSTLAYER_API ResultCode hostlayer_list_GetEntry(void *heap, const char **cursor,
                                                            FileEntry *entry) {
  ResultCode rc = hostlayer::ParseEntry(heap, cursor, entry);
  if (rc != RC_OK) {
    entry->brokerId = nullptr;
    entry->fullPath = nullptr;
  }
  return rc;
}
