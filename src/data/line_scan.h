// Where a line of a list file's text ends and where its first TAB stands:
// the one fact every line's parse starts from; where the next LF is; and the
// count of the lines, taken as the text arrives. A line ends at its LF or at a
// NUL (the end of the text, or a NUL byte inside it, which ends the text for
// the parse). Two ways to find it, with the same answer: along a text whose
// end is known, sixteen bytes at a time where the processor has SSE2 (asked
// at run time where the build does not assume it: every 32-bit x86 that
// runs a game of this kind has it, the i386 baseline does not); and along a
// NUL-terminated text of unknown length.
#ifndef HOSTLAYER_DATA_LINE_SCAN_H_
#define HOSTLAYER_DATA_LINE_SCAN_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__) || (defined(__i386__) && defined(__GNUC__))
#define HOSTLAYER_LINE_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace hostlayer {

// A blank of the list reader's rules: a space or a TAB.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct LineMarks {
  const char *end;  // the LF or NUL that ends the line
  const char *tab;  // the first TAB before end, or null
};

// For a NUL-terminated text of unknown length.
inline LineMarks ScanLine(const char *start) {
  const char *end = strchrnul(start, '\n');
  return {end, static_cast<const char *>(memchr(start, '\t', size_t(end - start)))};
}

#if defined(HOSTLAYER_LINE_SCAN_SSE2)
// Whether the processor runs the SSE2 scans.
inline bool HasSse2() {
#if defined(__SSE2__)
  return true;
#else
  return __builtin_cpu_supports("sse2");
#endif
}

__attribute__((target("sse2"))) inline LineMarks ScanLineSse2(const char *start,
                                                             const char *limit) {
  const char *byte = start;
  const char *tab = nullptr;
  const __m128i feed = _mm_set1_epi8('\n'), separator = _mm_set1_epi8('\t');
  const __m128i zero = _mm_setzero_si128();
  for (; limit - byte >= 15; byte += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(byte));
    auto ends = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(block, feed), _mm_cmpeq_epi8(block, zero))));
    if (tab == nullptr) {
      auto tabs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, separator)));
      if (ends != 0) tabs &= (ends & (0u - ends)) - 1;  // those before the first end
      if (tabs != 0) tab = byte + __builtin_ctz(tabs);
    }
    if (ends != 0) return {byte + __builtin_ctz(ends), tab};
  }
  for (; *byte != '\n' && *byte != '\0'; ++byte) {
    if (*byte == '\t' && tab == nullptr) tab = byte;
  }
  return {byte, tab};
}

// The first LF of the whole blocks of sixteen bytes in [*byte, end), or
// null with *byte at the rest.
__attribute__((target("sse2"))) inline const char *FindFeedSse2(const char **at, const char *end) {
  const char *byte = *at;
  const __m128i feed = _mm_set1_epi8('\n');
  for (; end - byte >= 16; byte += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(byte));
    auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, feed)));
    if (feeds != 0) return byte + __builtin_ctz(feeds);
  }
  *at = byte;
  return nullptr;
}
#endif

// For a text whose NUL terminator is at limit: no read goes past it.
inline LineMarks ScanLine(const char *start, const char *limit) {
#if defined(HOSTLAYER_LINE_SCAN_SSE2)
  if (HasSse2()) return ScanLineSse2(start, limit);
#endif
  // Without SSE2 the C library's own scans are faster than a byte loop.
  (void)limit;
  return ScanLine(start);
}

// The first LF in [byte, end), or null: memchr without its call, for the
// line count, which asks once for every line.
inline const char *FindFeed(const char *byte, const char *end) {
#if defined(HOSTLAYER_LINE_SCAN_SSE2)
  if (HasSse2()) {
    const char *feed = FindFeedSse2(&byte, end);
    if (feed != nullptr) return feed;
  }
#endif
  return static_cast<const char *>(memchr(byte, '\n', size_t(end - byte)));
}

// The lines of a list file's text, counted as its bytes arrive: the LFs
// that end one, and the lines (the bytes after the last LF among them) that
// hold a byte other than a blank or a CR. Every entry the reader makes takes
// such a line of its own, so they bound the entries.
struct LineCounts {
  uint32_t feeds;
  uint32_t holding;
};

class LineCounter {
 public:
  void Add(const char *bytes, size_t length);
  LineCounts Finish() const { return {counts_.feeds, counts_.holding + (lineHolds_ ? 1u : 0u)}; }

 private:
  LineCounts counts_ = {0, 0};
  bool lineHolds_ = false;  // the line the bytes so far end in holds a byte
};

inline void LineCounter::Add(const char *bytes, size_t length) {
  const char *end = bytes + length;
  for (const char *byte = bytes; byte < end;) {
    if (!lineHolds_) {
      while (byte < end && (IsBlank(*byte) || *byte == '\r')) ++byte;
      if (byte == end) return;
      lineHolds_ = *byte != '\n';
    }
    const char *feed = FindFeed(byte, end);
    if (feed == nullptr) return;
    ++counts_.feeds;
    if (lineHolds_) ++counts_.holding;
    lineHolds_ = false;
    byte = feed + 1;
  }
}

}  // namespace hostlayer

#endif  // HOSTLAYER_DATA_LINE_SCAN_H_
