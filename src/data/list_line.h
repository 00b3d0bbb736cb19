// Which registry entries the list cache file can carry: the one rule that the
// cache writer applies and that `hostlayer check` reports, with the reason.
// Inline, so that the program compiles the same text while the library keeps
// its internals hidden.
#ifndef HOSTLAYER_DATA_LIST_LINE_H_
#define HOSTLAYER_DATA_LIST_LINE_H_

#include <string.h>

namespace hostlayer {

enum class ListLineFault {
  kNone,
  kEmptyId,
  kIdLeadingBlank,
  kIdLeadingCr,
  kIdTrailingSpace,
  kIdTab,
  kIdLineFeed,
  kIdByteOrderMark,
  kPathLineFeed,
  kPathTooShort,
  kPathLeadingBlank,
  kPathTrailingBlank,
};

// Whether a list line made of this id and path reads back as the same entry.
// The reader ends a line at LF and the id at the first TAB, drops the blanks
// and CRs before an entry, the spaces before the TAB and the blanks and CR
// after the path, takes a path under two bytes for a broken line, and skips
// a byte-order mark at the start of the file (firstLine).
inline ListLineFault CheckListLine(const char *id, const char *path, bool firstLine) {
  size_t idLength = strlen(id), pathLength = strlen(path);
  if (idLength == 0) return ListLineFault::kEmptyId;
  if (id[0] == ' ' || id[0] == '\t') return ListLineFault::kIdLeadingBlank;
  if (id[0] == '\r') return ListLineFault::kIdLeadingCr;
  if (id[idLength - 1] == ' ') return ListLineFault::kIdTrailingSpace;
  if (strchr(id, '\t') != nullptr) return ListLineFault::kIdTab;
  if (strchr(id, '\n') != nullptr) return ListLineFault::kIdLineFeed;
  if (strchr(path, '\n') != nullptr) return ListLineFault::kPathLineFeed;
  if (firstLine && strncmp(id, "\xEF\xBB\xBF", 3) == 0) return ListLineFault::kIdByteOrderMark;
  if (pathLength < 2) return ListLineFault::kPathTooShort;
  if (path[0] == ' ' || path[0] == '\t') return ListLineFault::kPathLeadingBlank;
  char last = path[pathLength - 1];
  if (last == ' ' || last == '\t' || last == '\r') return ListLineFault::kPathTrailingBlank;
  return ListLineFault::kNone;
}

inline const char *ListLineFaultText(ListLineFault fault) {
  switch (fault) {
    case ListLineFault::kNone: return "the list file carries it";
    case ListLineFault::kEmptyId: return "the broker id is empty (the file name starts with \".\")";
    case ListLineFault::kIdLeadingBlank: return "the broker id starts with a space or a TAB";
    case ListLineFault::kIdLeadingCr: return "the broker id starts with a carriage return";
    case ListLineFault::kIdTrailingSpace:
      return "the broker id ends with a space (a space before the first \".\" of the file name)";
    case ListLineFault::kIdTab: return "the broker id holds a TAB";
    case ListLineFault::kIdLineFeed: return "the broker id holds a line feed";
    case ListLineFault::kIdByteOrderMark:
      return "the first broker id starts with the bytes of a byte-order mark (U+FEFF)";
    case ListLineFault::kPathLineFeed: return "the path holds a line feed";
    case ListLineFault::kPathTooShort: return "the path is shorter than 2 bytes";
    case ListLineFault::kPathLeadingBlank: return "the path starts with a space or a TAB";
    case ListLineFault::kPathTrailingBlank:
      return "the path ends with a space, a TAB or a carriage return";
  }
  return "the list file cannot carry it";
}

}  // namespace hostlayer

#endif  // HOSTLAYER_DATA_LIST_LINE_H_
