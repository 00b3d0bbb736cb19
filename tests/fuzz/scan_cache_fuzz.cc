// The directory scan and the cache files on trees built from the input: a
// start-up by scan registers exactly the data files of the tree under their
// ids and gathers every header text, and a start-up from the cache files it
// wrote gives the same registry in the same order and the same header text.
//
// Upper case, spaces, dots, underscores, CRs and bytes from 0x80 up are all
// in play. Some names give ids that the list file cannot carry back: one
// that is empty or starts with a blank or a CR (the reader skips those before
// every entry but the first) or ends in a space (the reader drops the spaces
// before the TAB). A scan that meets one fails to write the cache files with
// RC_WRITE and leaves them as they were.
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "hostlayer.h"

using hostlayer_fuzz::Input;
using hostlayer_fuzz::Quote;

namespace {

const char kNameBytes[] = "abcXYZ_ .-9\r\xc3\xa9";

std::string Name(Input *input) {
  size_t length = 1 + input->Byte() % 6;
  std::string name;
  for (size_t i = 0; i < length; ++i) name += kNameBytes[input->Byte() % (sizeof kNameBytes - 1)];
  return name;
}

// The id of a data file name: lowered, cut at the first ".", "_" as "/".
std::string IdOf(const std::string &name) {
  std::string id;
  for (char c : name) {
    if (c == '.') break;
    id += c == '_' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
  }
  return id;
}

bool Carried(const std::string &fileName) {
  if (fileName[0] == ' ' || fileName[0] == '\r' || fileName[0] == '.') return false;
  return fileName[fileName.find('.') - 1] != ' ';
}

using Entry = std::pair<std::string, std::string>;  // id, path

std::vector<Entry> EntriesOf(const DataClass *data) {
  std::vector<Entry> entries;
  for (const FileEntry *entry = data->fileList; entry != nullptr; entry = entry->next)
    entries.emplace_back(entry->brokerId, entry->fullPath);
  return entries;
}

std::string Describe(const std::vector<Entry> &entries) {
  std::string text;
  for (const Entry &entry : entries) text += "\n  " + Quote(entry.first) + " " + Quote(entry.second);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = hostlayer_fuzz::ScratchPath("tree");
  static const std::string header = hostlayer_fuzz::ScratchPath("broker.hdr");
  static const std::string list = hostlayer_fuzz::ScratchPath("files.lst");
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  mkdir(root.c_str(), 0755);

  // The tree: each step makes a directory and goes into it, goes up, or
  // writes a data or header file where it is.
  Input input(data, size);
  std::vector<std::string> dirs = {root};
  std::set<Entry> expected;
  std::string headerBytes;
  char headerByte = 'A';
  int files = 0;
  bool uncarried = false;
  for (int step = 0; step < 24 && !input.Empty(); ++step) {
    uint8_t op = input.Byte() % 4;
    std::string name = Name(&input);
    std::string path = dirs.back() + "/" + name;
    if (op == 0 && dirs.size() < 5) {
      if (mkdir(path.c_str(), 0755) == 0) dirs.push_back(path);
    } else if (op == 1 && dirs.size() > 1) {
      dirs.pop_back();
    } else if (op == 2 && files < 12) {
      std::string fileName = name + ".dat";
      path += ".dat";
      struct stat info;
      if (stat(path.c_str(), &info) == 0) continue;
      hostlayer_fuzz::WriteFile(path, reinterpret_cast<const uint8_t *>("d"), 1);
      expected.insert({IdOf(fileName), path});
      uncarried = uncarried || !Carried(fileName);
      ++files;
    } else if (op == 3 && headerByte <= 'Z') {
      path += ".hdr";
      struct stat info;
      if (stat(path.c_str(), &info) == 0) continue;
      hostlayer_fuzz::WriteFile(path, reinterpret_cast<const uint8_t *>(&headerByte), 1);
      headerBytes += headerByte++;
    }
  }
  bool checkDuplicates = size != 0 && (data[0] & 0x80) != 0;
  std::set<std::string> ids;
  bool repeated = false;
  for (const Entry &entry : expected) repeated = repeated || !ids.insert(entry.first).second;

  const char *paths[] = {root.c_str()};
  InstallInfo info = hostlayer_test::MakeInstallInfo(
      paths, 1, header.c_str(), list.c_str(), checkDuplicates ? INSTALL_FLAG_CHECK_DUPLICATES : 0);
  hostlayer_fuzz::WriteFile(list, reinterpret_cast<const uint8_t *>("old"), 3);
  InterfaceSet set;
  memset(&set, 0, sizeof set);
  ResultCode rc = hostlayer_GetInterfaces(&set, &info);
  if (checkDuplicates && repeated) {
    // The same id under two paths.
    FUZZ_CHECK(rc == RC_ID_CONFLICT && set.dataHandle == nullptr,
               Describe({expected.begin(), expected.end()}));
    return 0;
  }
  if (uncarried) {
    FUZZ_CHECK(rc == RC_WRITE && set.dataHandle == nullptr,
               "an id the list file cannot carry: " + std::to_string(rc) +
                   Describe({expected.begin(), expected.end()}));
    FUZZ_CHECK(hostlayer_test::ReadWholeFile(list) == "old", "the list file was touched");
    return 0;
  }
  FUZZ_CHECK(rc == RC_OK, "scan: " + std::to_string(rc));
  std::vector<Entry> scanned = EntriesOf(set.dataHandle);
  std::set<Entry> scannedSet(scanned.begin(), scanned.end());
  FUZZ_CHECK(scanned.size() == expected.size() && scannedSet == expected,
             "registered" + Describe(scanned) + "\nexpected" + Describe({expected.begin(), expected.end()}));
  for (const FileEntry *entry = set.dataHandle->fileList; entry != nullptr; entry = entry->next)
    FUZZ_CHECK(entry->refCount == 1 && entry->storedData == 0, Quote(entry->brokerId));
  std::string text = set.dataHandle->brokerHeader != nullptr ? set.dataHandle->brokerHeader : "";
  FUZZ_CHECK((set.dataHandle->brokerHeader == nullptr) == headerBytes.empty(), Quote(text));
  std::string sortedText = text;
  std::sort(sortedText.begin(), sortedText.end());
  FUZZ_CHECK(sortedText == headerBytes, Quote(text) + " from " + Quote(headerBytes));
  hostlayer_ReleaseInterfaces(&set);

  InstallInfo cached = info;
  cached.pathCount = 0;
  cached.paths = nullptr;
  memset(&set, 0, sizeof set);
  rc = hostlayer_GetInterfaces(&set, &cached);
  FUZZ_CHECK(rc == RC_OK, "start-up from the cache files: " + std::to_string(rc));
  std::vector<Entry> reloaded = EntriesOf(set.dataHandle);
  FUZZ_CHECK(reloaded == scanned, "read back" + Describe(reloaded) + "\nscanned" + Describe(scanned));
  FUZZ_CHECK(set.dataHandle->brokerHeader != nullptr && text == set.dataHandle->brokerHeader,
             Quote(text));
  hostlayer_ReleaseInterfaces(&set);
  return 0;
}
