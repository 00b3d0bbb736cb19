// The registry cache files: the header file holds the broker header text, the
// list file one "id TAB path CR LF" line per entry. Both are written right
// after a scan and read back by a start-up that does not scan.
#include "data/cache_files.h"

#include <errno.h>
#include <string.h>

#include "core/heap.h"
#include "core/heap_string.h"
#include "core/trace.h"
#include "data/line_scan.h"
#include "data/list_line.h"
#include "commit/cache_pair.h"
#include "file/file.h"
#include "registry/registry.h"
#include "hostlayer.h"

namespace hostlayer {
namespace {

bool WriteBytes(const char *bytes, size_t length, FILE *stream) {
  uint32_t count = static_cast<uint32_t>(length);
  return hostlayer_file_Write(bytes, 1, count, stream) == count;
}

ResultCode WriteHeaderText(const char *text, FILE *stream) {
  if (text == nullptr) text = "";
  return WriteBytes(text, strlen(text), stream) ? RC_OK : RC_WRITE;
}

ResultCode WriteListLine(void *heap, const FileEntry *entry, FILE *stream) {
  const char *brokerId = entry->brokerId != nullptr ? entry->brokerId : "";
  const char *fullPath = entry->fullPath != nullptr ? entry->fullPath : "";
  size_t idLength = strlen(brokerId);
  char *idCopy = HeapCopyBytes(heap, brokerId, idLength);
  if (idCopy == nullptr) return RC_OUT_OF_MEMORY;
  bool written = WriteBytes(idCopy, idLength, stream);
  hostlayer_heap_Free(heap, idCopy);
  written = written && WriteBytes("\t", 1, stream) &&
            WriteBytes(fullPath, strlen(fullPath), stream) && WriteBytes("\r\n", 2, stream);
  return written ? RC_OK : RC_WRITE;
}

// A list file that would read back to other entries is not written at all.
bool ListReadsBack(const FileEntry *list) {
  for (const FileEntry *entry = list; entry != nullptr; entry = entry->next) {
    const char *id = entry->brokerId != nullptr ? entry->brokerId : "";
    const char *path = entry->fullPath != nullptr ? entry->fullPath : "";
    ListLineFault fault = CheckListLine(id, path, entry == list);
    if (fault != ListLineFault::kNone) {
      TraceFailure("hostlayer_data_StoreDataFiles", RC_WRITE, TraceText(trace_key::kPath, path),
                   TraceText(trace_key::kId, id), TraceText(trace_key::kReason, ListLineFaultText(fault)));
      return false;
    }
  }
  return true;
}

ResultCode WriteListLines(void *heap, const FileEntry *list, FILE *stream) {
  for (const FileEntry *entry = list; entry != nullptr; entry = entry->next) {
    ResultCode rc = WriteListLine(heap, entry, stream);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

struct ListToWrite {
  void *heap;
  const FileEntry *list;
};

// Both files are put in place together or not at all, by the one commit
// of the pair (commit/cache_pair.h).
ResultCode WriteCacheFiles(void *heap, const char *headerPath, const char *headerText,
                           const char *listPath, const FileEntry *list) {
  ListToWrite lines{heap, list};
  CacheFileWrite header{headerPath,
                        [](void *text, FILE *stream) {
                          return WriteHeaderText(static_cast<const char *>(text), stream);
                        },
                        const_cast<char *>(headerText)};
  CacheFileWrite listFile{listPath,
                          [](void *context, FILE *stream) {
                            auto *write = static_cast<ListToWrite *>(context);
                            return WriteListLines(write->heap, write->list, stream);
                          },
                          &lines};
  return StoreCachePair(heap, header, listFile);
}

// Opens a cache file for reading, never waiting on one that is no regular
// file. A directory opens on this platform and reads as nothing, and a file
// over 2 GiB has no 32-bit size: neither passes for an empty registry.
ResultCode OpenForReading(const char *function, const char *path, FILE **outFile,
                          uint32_t *outSize) {
  int32_t size = 0;
  ResultCode rc = OpenFileToRead(path, outFile, &size);
  *outSize = static_cast<uint32_t>(size);
  if (rc != RC_OK) TraceFailure(function, rc, TraceText(trace_key::kCache, path), OpenFailureReason(errno));
  return rc;
}

LineCounts CountLines(const char *text, size_t length) {
  LineCounter counter;
  counter.Add(text, length);
  return counter.Finish();
}

// Every byte of an open file of size bytes and a NUL after them, into one
// block of the file's size plus one byte. It is read a stretch at a time,
// so that counter (if any) counts each stretch while it is still in the
// processor's cache, not in a second pass over the whole text.
constexpr uint32_t kReadStretch = 128 * 1024;

ResultCode ReadWhole(void *heap, FILE *file, uint32_t size, char **outText,
                     LineCounter *counter) {
  char *text = static_cast<char *>(hostlayer_heap_Malloc(heap, size + 1));
  if (text == nullptr) return RC_OUT_OF_MEMORY;
  for (uint32_t done = 0; done < size;) {
    uint32_t stretch = size - done < kReadStretch ? size - done : kReadStretch;
    if (hostlayer_file_Read(text + done, 1, stretch, file) != static_cast<int32_t>(stretch)) {
      hostlayer_heap_Free(heap, text);
      return RC_READ;
    }
    if (counter != nullptr) counter->Add(text + done, stretch);
    done += stretch;
  }
  text[size] = '\0';
  *outText = text;
  return RC_OK;
}

// The whole text of the cache file at path, for function's reading of it;
// a zero-byte file reads as an empty text, not as null.
ResultCode ReadCacheFile(const char *function, void *heap, const char *path, char **outText,
                         uint32_t *outSize, LineCounter *counter = nullptr) {
  FILE *file = nullptr;
  ResultCode rc = OpenForReading(function, path, &file, outSize);
  if (rc != RC_OK) return rc;
  rc = ReadWhole(heap, file, *outSize, outText, counter);
  if (rc == RC_READ) {
    TraceFailure(function, rc, TraceText(trace_key::kCache, path),
                 TraceText(trace_key::kReason, "the file could not be read whole"));
  }
  hostlayer_file_Close(file);
  return rc;
}

// Where the id of the entry at start ends, in a line marked by line. A line
// that holds a TAB ends its id at the first TAB, less the spaces right
// before it: the writer always separates with a TAB, so an id such as "my
// voice" reads back whole. Without a TAB in the line the first space or TAB
// ends the id, wherever it comes; null when the text ends first.
const char *IdEnd(const char *start, const LineMarks &line) {
  if (line.tab != nullptr) {
    const char *at = line.tab;
    while (at > start && at[-1] == ' ') --at;
    return at;
  }
  const char *at = start + strcspn(start, " \t");
  return *at == '\0' ? nullptr : at;
}

// One entry from the text at *cursor, whose NUL terminator is at limit (null
// when unknown); *outIdLength gets its id's length. An entry that fails
// holds no strings.
ResultCode ParseEntry(void *heap, const char **cursor, const char *limit, FileEntry *entry,
                      size_t *outIdLength) {
  entry->brokerId = nullptr;
  entry->fullPath = nullptr;
  const char *start = *cursor;
  const LineMarks line = limit != nullptr ? ScanLine(start, limit) : ScanLine(start);
  const char *idEnd = IdEnd(start, line);
  if (idEnd == nullptr) return RC_READ;
  size_t idLength = static_cast<size_t>(idEnd - start);
  char *id = HeapCopyBytes(heap, start, idLength);
  if (id == nullptr) return RC_OUT_OF_MEMORY;

  const char *path = idEnd;
  while (IsBlank(*path)) ++path;
  // An id that ran past its line's LF leaves its path on a later line.
  const char *pathEnd = path <= line.end ? line.end : strchrnul(path, '\n');
  while (pathEnd > path && (IsBlank(pathEnd[-1]) || pathEnd[-1] == '\r')) --pathEnd;
  // A path of one byte is taken as the remains of a broken line.
  if (pathEnd - path < 2) {
    hostlayer_heap_Free(heap, id);
    return RC_READ;
  }
  char *fullPath = HeapCopyBytes(heap, path, static_cast<size_t>(pathEnd - path));
  if (fullPath == nullptr) {
    hostlayer_heap_Free(heap, id);
    return RC_OUT_OF_MEMORY;
  }
  entry->brokerId = id;
  entry->fullPath = fullPath;
  entry->storedData = 0;
  *outIdLength = idLength;

  const char *next = pathEnd;
  while (IsBlank(*next) || *next == '\r' || *next == '\n') ++next;
  *cursor = next;
  return RC_OK;
}

bool HasByteOrderMark(const char *text, uint32_t size) {
  return size >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// Whether the bytes after the last LF count as one more entry of
// hostlayer_list_CountEntries: the deciding byte is the last one that is not
// a space or a TAB, and the first byte decides when all the others are
// blanks. length is at least 1.
bool LastLineCounts(const char *text, uint32_t length) {
  uint32_t deciding = length - 1;
  while (deciding > 0 && IsBlank(text[deciding])) --deciding;
  return text[deciding] != '\n';
}

// Links one entry per counted line from link on, stopping at the first
// failure. The entry whose parse failed stays linked, holding no strings.
// The lasting index of the list that link ends, if any, first gets room for
// as many entries as lines can hold one, so that it takes them in without
// allocating; a text of blank lines asks for none and fails at its first.
ResultCode LinkEntries(void *heap, const char *path, const char *text, uint32_t size,
                       const LineCounts &lines, FileEntry **link) {
  ListBatch batch(nullptr, link, ListBatch::Kind::kListFile);
  if (size == 0) return RC_OK;
  uint32_t count = lines.feeds + (LastLineCounts(text, size) ? 1u : 0u);
  if (batch.Reserve(lines.holding < count ? lines.holding : count) != RC_OK) {
    return RC_OUT_OF_MEMORY;
  }
  const char *cursor = HasByteOrderMark(text, size) ? text + 3 : text;
  ResultCode rc = RC_OK;
  for (uint32_t i = 0; i < count && rc == RC_OK; ++i) {
    auto *entry = static_cast<FileEntry *>(HeapCalloc(heap, 1, sizeof(FileEntry)));
    *link = entry;
    if (entry == nullptr) {
      rc = RC_OUT_OF_MEMORY;
      break;
    }
    size_t idLength = 0;
    rc = ParseEntry(heap, &cursor, text + size, entry, &idLength);
    link = &entry->next;
    batch.Linked(entry, idLength);
    if (rc == RC_READ) {
      TraceFailure("hostlayer_ParseListFile", rc, TraceText(trace_key::kCache, path),
                   TraceNumber(trace_key::kEntry, static_cast<long long>(i) + 1),
                   TraceText(trace_key::kReason, "a malformed line: no separator, or a path under 2 bytes"));
    }
  }
  return rc;
}

ResultCode ReadListFile(void *heap, const char *path, FileEntry **link) {
  char *text = nullptr;
  uint32_t size = 0;
  LineCounter counter;
  ResultCode rc = ReadCacheFile("hostlayer_ParseListFile", heap, path, &text, &size, &counter);
  if (rc != RC_OK) return rc;
  rc = LinkEntries(heap, path, text, size, counter.Finish(), link);
  hostlayer_heap_Free(heap, text);
  return rc;
}

// The texts of one read of the pair, parsed only once the read stands.
struct PairTexts {
  void *heap;
  char *list;
  uint32_t listSize;
  LineCounter counter;
  char *header;
};

ResultCode ReadPairTexts(void *context, const char *listName, const char *headerName) {
  auto *texts = static_cast<PairTexts *>(context);
  texts->counter = LineCounter();
  ResultCode rc = ReadCacheFile("hostlayer_ParseListFile", texts->heap, listName, &texts->list,
                                &texts->listSize, &texts->counter);
  if (rc != RC_OK || headerName == nullptr) return rc;
  uint32_t size = 0;
  return ReadCacheFile("hostlayer_GetBinaryBrokerFile", texts->heap, headerName, &texts->header,
                       &size);
}

void DiscardPairTexts(void *context) {
  auto *texts = static_cast<PairTexts *>(context);
  hostlayer_heap_Free(texts->heap, texts->list);
  hostlayer_heap_Free(texts->heap, texts->header);
  texts->list = nullptr;
  texts->header = nullptr;
}

}  // namespace

ResultCode ReadCacheFiles(void *heap, const char *headerPath, const char *listPath,
                          FileEntry **link, char **outHeaderText) {
  PairTexts texts{heap, nullptr, 0, LineCounter(), nullptr};
  ResultCode rc =
      ReadCachePair(heap, headerPath, listPath, {ReadPairTexts, DiscardPairTexts, &texts});
  if (rc == RC_OK) {
    rc = LinkEntries(heap, listPath, texts.list, texts.listSize, texts.counter.Finish(),
                     link);
  }
  if (rc == RC_OK && headerPath != nullptr) {
    *outHeaderText = texts.header;
    texts.header = nullptr;
  }
  DiscardPairTexts(&texts);
  return rc;
}

}  // namespace hostlayer

extern "C" HOSTLAYER_API ResultCode hostlayer_data_StoreDataFiles(const char *headerText,
                                                                  FileEntry *list, DataClass *,
                                                                  void *heap,
                                                                  const char *headerFilePath,
                                                                  const char *listFilePath) {
  if (headerFilePath == nullptr && listFilePath == nullptr) return RC_OK;
  if (headerFilePath == nullptr || listFilePath == nullptr) {
    // The path given says nothing of the one left out: the line names it.
    const char *missing = headerFilePath == nullptr
                              ? "headerFilePath is null but listFilePath is given: a scan writes "
                                "both cache files or neither"
                              : "listFilePath is null but headerFilePath is given: a scan writes "
                                "both cache files or neither";
    hostlayer::TraceFailure(
        "hostlayer_data_StoreDataFiles", RC_INVALID_ARG,
        hostlayer::TraceText(hostlayer::trace_key::kCache,
                             headerFilePath != nullptr ? headerFilePath : listFilePath),
        hostlayer::TraceText(hostlayer::trace_key::kReason, missing));
    return RC_INVALID_ARG;
  }
  if (!hostlayer::ListReadsBack(list)) return RC_WRITE;
  return hostlayer::WriteCacheFiles(heap, headerFilePath, headerText, listFilePath, list);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_GetBinaryBrokerFile(DataClass *, void *heap,
                                                                  const char *path,
                                                                  char **outHeaderText) {
  *outHeaderText = nullptr;
  uint32_t size = 0;
  return hostlayer::ReadCacheFile("hostlayer_GetBinaryBrokerFile", heap, path, outHeaderText,
                                  &size);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_ParseListFile(DataClass *, void *heap,
                                                            const char *path, FileEntry **link) {
  return hostlayer::ReadListFile(heap, path, link);
}

extern "C" HOSTLAYER_API uint32_t hostlayer_list_CountEntries(const char *text, int32_t length) {
  if (length <= 0) return 0;
  auto size = static_cast<uint32_t>(length);
  bool last = hostlayer::LastLineCounts(text, size);
  return hostlayer::CountLines(text, size).feeds + (last ? 1u : 0u);
}

extern "C" HOSTLAYER_API ResultCode hostlayer_list_GetEntry(void *heap, const char **cursor,
                                                            FileEntry *entry) {
  size_t idLength = 0;
  return hostlayer::ParseEntry(heap, cursor, nullptr, entry, &idLength);
}
