// A file list as plain rows, so that two lists can be compared and a
// difference shown: the one reading of a list for every registry test, with
// the ids and paths alone, or the counts alone, for a table of cases.
#ifndef HOSTLAYER_TESTS_REGISTRY_LIST_ROWS_H_
#define HOSTLAYER_TESTS_REGISTRY_LIST_ROWS_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "hostlayer.h"

namespace hostlayer_test {

struct Row {
  std::string id, path;
  uint32_t refCount;
  uintptr_t storedData;
  bool operator==(const Row &o) const {
    return id == o.id && path == o.path && refCount == o.refCount && storedData == o.storedData;
  }
};

// The entries from entry on; a string an entry lacks reads "(null)".
inline std::vector<Row> Rows(const FileEntry *entry) {
  std::vector<Row> rows;
  for (; entry != nullptr; entry = entry->next) {
    rows.push_back({entry->brokerId != nullptr ? entry->brokerId : "(null)",
                    entry->fullPath != nullptr ? entry->fullPath : "(null)", entry->refCount,
                    entry->storedData});
  }
  return rows;
}

using IdAndPath = std::pair<std::string, std::string>;
using Entries = std::vector<IdAndPath>;

inline Entries EntriesOf(const FileEntry *entry) {
  Entries out;
  for (const Row &row : Rows(entry)) out.emplace_back(row.id, row.path);
  return out;
}

inline std::vector<uint32_t> CountsOf(const FileEntry *entry) {
  std::vector<uint32_t> out;
  for (const Row &row : Rows(entry)) out.push_back(row.refCount);
  return out;
}

// One line a row, for a failure message.
inline std::string Describe(const std::vector<Row> &rows) {
  std::string text;
  for (const Row &r : rows) {
    text += "  " + r.id + " " + r.path + " n=" + std::to_string(r.refCount) +
            (r.storedData != 0 ? " stored" : "") + "\n";
  }
  return text;
}

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_REGISTRY_LIST_ROWS_H_
