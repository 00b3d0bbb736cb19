// The list cache file on arbitrary bytes. The reader is checked against a
// small model of the reading rules, entry by entry, both through
// hostlayer_ParseListFile and through hostlayer_list_CountEntries and
// hostlayer_list_GetEntry on the same bytes. A file that reads back whole
// must write back as one "id TAB path CR LF" line per entry and read again to
// the same chain.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hostlayer.h"

using hostlayer_fuzz::Quote;

namespace {

struct ModelEntry {
  std::string id;
  std::string path;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

uint32_t ModelCount(const std::string &bytes) {
  if (bytes.empty()) return 0;
  size_t deciding = bytes.size() - 1;
  while (deciding > 0 && IsBlank(bytes[deciding])) --deciding;
  uint32_t lineFeeds = 0;
  for (char c : bytes) lineFeeds += c == '\n';
  return lineFeeds + (bytes[deciding] != '\n' ? 1 : 0);
}

// One entry of the NUL-terminated text at *cursor. The id ends at the first
// TAB of its line, less the spaces before it, when the line holds a TAB;
// otherwise at the first space or TAB, wherever that is.
ResultCode ModelEntryAt(const char **cursor, ModelEntry *out) {
  const char *start = *cursor;
  const char *lineEnd = start;
  while (*lineEnd != '\0' && *lineEnd != '\n') ++lineEnd;
  const char *tab = static_cast<const char *>(memchr(start, '\t', lineEnd - start));
  const char *idEnd;
  if (tab != nullptr) {
    idEnd = tab;
    while (idEnd > start && idEnd[-1] == ' ') --idEnd;
  } else {
    idEnd = start;
    while (*idEnd != '\0' && !IsBlank(*idEnd)) ++idEnd;
    if (*idEnd == '\0') return RC_READ;
  }
  const char *path = idEnd;
  while (IsBlank(*path)) ++path;
  if (*path == '\0') return RC_READ;
  const char *pathEnd = path;
  while (*pathEnd != '\0' && *pathEnd != '\n') ++pathEnd;
  while (pathEnd > path && (IsBlank(pathEnd[-1]) || pathEnd[-1] == '\r')) --pathEnd;
  if (pathEnd - path < 2) return RC_READ;
  out->id.assign(start, idEnd);
  out->path.assign(path, pathEnd);
  const char *next = pathEnd;
  while (IsBlank(*next) || *next == '\r' || *next == '\n') ++next;
  *cursor = next;
  return RC_OK;
}

size_t BomLength(const std::string &bytes) {
  return bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

// The model's reading of a whole file: the entries and the first failure.
ResultCode ModelParse(const std::string &bytes, std::vector<ModelEntry> *entries) {
  uint32_t count = ModelCount(bytes);
  const char *cursor = bytes.c_str() + BomLength(bytes);
  for (uint32_t i = 0; i < count; ++i) {
    ModelEntry entry;
    ResultCode rc = ModelEntryAt(&cursor, &entry);
    if (rc != RC_OK) return rc;
    entries->push_back(entry);
  }
  return RC_OK;
}

std::string Describe(const FileEntry *entry) {
  if (entry == nullptr) return "(end)";
  return Quote(entry->brokerId != nullptr ? entry->brokerId : "(null)") + " " +
         Quote(entry->fullPath != nullptr ? entry->fullPath : "(null)");
}

// The chain that hostlayer_ParseListFile made matches the model: every good
// entry, then the entry whose parse failed, holding no strings.
void CheckChain(const std::string &bytes, ResultCode rc, const FileEntry *chain,
                ResultCode modelRc, const std::vector<ModelEntry> &model) {
  FUZZ_CHECK(rc == modelRc, Quote(bytes));
  const FileEntry *entry = chain;
  for (const ModelEntry &expected : model) {
    FUZZ_CHECK(entry != nullptr, Quote(bytes));
    FUZZ_CHECK(entry->brokerId != nullptr && expected.id == entry->brokerId &&
                   entry->fullPath != nullptr && expected.path == entry->fullPath,
               Quote(bytes) + ": " + Describe(entry) + " expected " + Quote(expected.id) + " " +
                   Quote(expected.path));
    FUZZ_CHECK(entry->refCount == 0 && entry->storedData == 0, Quote(bytes));
    entry = entry->next;
  }
  if (modelRc != RC_OK) {
    FUZZ_CHECK(entry != nullptr && entry->brokerId == nullptr && entry->fullPath == nullptr,
               Quote(bytes) + ": " + Describe(entry));
    entry = entry->next;
  }
  FUZZ_CHECK(entry == nullptr, Quote(bytes) + ": extra " + Describe(entry));
}

// hostlayer_list_GetEntry called directly, N times, on the same text.
void CheckEntries(const std::string &bytes) {
  uint32_t count = hostlayer_list_CountEntries(bytes.data(), static_cast<int32_t>(bytes.size()));
  FUZZ_CHECK(count == ModelCount(bytes), Quote(bytes));
  const char *cursor = bytes.c_str() + BomLength(bytes);
  const char *modelCursor = cursor;
  for (uint32_t i = 0; i < count; ++i) {
    ModelEntry expected;
    ResultCode modelRc = ModelEntryAt(&modelCursor, &expected);
    FileEntry entry;
    memset(&entry, 0, sizeof entry);
    const char *before = cursor;
    ResultCode rc = hostlayer_list_GetEntry(nullptr, &cursor, &entry);
    FUZZ_CHECK(rc == modelRc, Quote(bytes));
    if (rc != RC_OK) {
      FUZZ_CHECK(cursor == before && entry.brokerId == nullptr && entry.fullPath == nullptr,
                 Quote(bytes));
      return;
    }
    FUZZ_CHECK(cursor == modelCursor, Quote(bytes));
    FUZZ_CHECK(expected.id == entry.brokerId && expected.path == entry.fullPath,
               Quote(bytes) + ": " + Describe(&entry));
    hostlayer_heap_Free(nullptr, entry.brokerId);
    hostlayer_heap_Free(nullptr, entry.fullPath);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = hostlayer_fuzz::ScratchPath("files.lst");
  static const std::string header = hostlayer_fuzz::ScratchPath("broker.hdr");
  static const std::string rewritten = hostlayer_fuzz::ScratchPath("rewritten.lst");
  std::string bytes(reinterpret_cast<const char *>(data), size);
  hostlayer_fuzz::WriteFile(path, data, size);

  std::vector<ModelEntry> model;
  ResultCode modelRc = ModelParse(bytes, &model);
  FileEntry *chain = nullptr;
  ResultCode rc = hostlayer_ParseListFile(nullptr, nullptr, path.c_str(), &chain);
  CheckChain(bytes, rc, chain, modelRc, model);
  CheckEntries(bytes);

  // Only the first entry of a file can read back with an id that is empty,
  // starts with a blank, a CR or the bytes of a byte-order mark. The writer
  // refuses such an id (RC_WRITE and no file touched), since on any later
  // line, or at the start of the file for the mark, it would not read back.
  // Every other chain that reads back must write back.
  if (rc == RC_OK) {
    const char *firstId = chain != nullptr ? chain->brokerId : "x";
    bool refusable = firstId[0] == '\0' || IsBlank(firstId[0]) || firstId[0] == '\r' ||
                     BomLength(firstId) != 0;
    hostlayer_fuzz::WriteFile(rewritten, reinterpret_cast<const uint8_t *>("old"), 3);
    rc = hostlayer_data_StoreDataFiles(nullptr, chain, nullptr, nullptr, header.c_str(),
                                       rewritten.c_str());
    if (rc == RC_WRITE && refusable) {
      FUZZ_CHECK(hostlayer_test::ReadWholeFile(rewritten) == "old", Quote(bytes));
      hostlayer_FreeFiles(nullptr, nullptr, chain);
      return 0;
    }
    FUZZ_CHECK(rc == RC_OK, Quote(bytes));
    std::string expected;
    for (const FileEntry *entry = chain; entry != nullptr; entry = entry->next)
      expected += std::string(entry->brokerId) + "\t" + entry->fullPath + "\r\n";
    std::string written;
    bool ok = hostlayer_test::ReadWholeFile(rewritten, &written);
    FUZZ_CHECK(ok && written == expected, Quote(bytes) + " wrote " + Quote(written));

    FileEntry *again = nullptr;
    rc = hostlayer_ParseListFile(nullptr, nullptr, rewritten.c_str(), &again);
    std::vector<ModelEntry> same;
    for (const FileEntry *entry = chain; entry != nullptr; entry = entry->next)
      same.push_back({entry->brokerId, entry->fullPath});
    CheckChain(written, rc, again, RC_OK, same);
    hostlayer_FreeFiles(nullptr, nullptr, again);
  }
  hostlayer_FreeFiles(nullptr, nullptr, chain);
  return 0;
}
