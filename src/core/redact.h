// The one rule for what the layer and the hostlayer program may show of a
// text that can quote a URL (a URL itself, libcurl's account of a failure, a
// setting's value): every URL-like word loses the user information of its
// authority (the user and password before an '@'), whether or not it has a
// "scheme://"; a word with a scheme also loses the values of its query and
// its fragment ("?key=...&key2=...#..."), which carry tokens. A password
// written as it is, with a '/', '?', '#', blank or quote in it, still goes:
// libcurl refuses such a proxy and quotes it whole. Inline
// functions that call only the C library, so that the program compiles the
// same text while the library keeps its internals hidden.
//
// The text is handed on in pieces: emit(begin, end) for each run that is
// shown, in order; the pieces joined are the text that may be shown.
#ifndef HOSTLAYER_CORE_REDACT_H_
#define HOSTLAYER_CORE_REDACT_H_

#include <string.h>

#include "core/trace_format.h"

namespace hostlayer {
namespace redact_detail {

inline const char *FindIn(const char *begin, const char *end, const char *any) {
  while (begin < end && strchr(any, *begin) == nullptr) ++begin;
  return begin;
}

inline const char *FindScheme(const char *begin, const char *end) {
  for (const char *p = begin; p + 3 <= end; ++p) {
    if (p[0] == ':' && p[1] == '/' && p[2] == '/') return p;
  }
  return nullptr;
}

template <typename Sink>
void EmitText(const char *text, Sink &emit) {
  emit(text, text + strlen(text));
}

inline bool IsDigits(const char *begin, const char *end) {
  while (begin < end && *begin >= '0' && *begin <= '9') ++begin;
  return begin == end;
}

// The '@' that ends the user information of the URL whose authority runs
// from authority to authorityEnd (where a '/', '?' or '#' ends it) and whose
// text ends at end, or null. An authority that holds no '@' but a ':' (past
// an IPv6 address's brackets) may be a password cut at a '/', '?' or '#'
// that was not percent-encoded: when what follows the ':' is no port
// number, the last '@' of the URL ends it; when it is one, an '@' that only
// a host and a port follow (a proxy's "user:12/34@host:3128") does.
inline const char *UserInformationEnd(const char *authority, const char *authorityEnd,
                                      const char *end) {
  const char *at = nullptr;
  const char *colon = nullptr;
  for (const char *p = authority; p < authorityEnd; ++p) {
    if (*p == '@') at = p;
    if (*p == ']') colon = nullptr;
    if (*p == ':') colon = p;
  }
  if (at != nullptr || colon == nullptr) return at;
  const char *last = nullptr;
  for (const char *p = authorityEnd; p < end; ++p) {
    if (*p == '@') last = p;
  }
  if (last == nullptr || !IsDigits(colon + 1, authorityEnd)) return last;
  return FindIn(last, end, "/?#") == end ? last : nullptr;
}

inline bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// The last quote like the one at open before the line ends, when the span
// between them holds an '@' (so may quote a URL whose password holds a
// blank or a quote), else null.
inline const char *QuotedSpanEnd(const char *open, const char *end) {
  const char *close = nullptr;
  bool at = false;
  for (const char *p = open + 1; p < end && (static_cast<unsigned char>(*p) >= ' ' || *p == '\t');
       ++p) {
    if (*p == *open) close = p;
    if (*p == '@') at = true;
  }
  return at ? close : nullptr;
}

}  // namespace redact_detail

// One URL from begin to end: its user information goes; with dropQuery the
// values of its query and its fragment go too.
template <typename Sink>
void RedactUrl(const char *begin, const char *end, bool dropQuery, Sink &&emit) {
  using namespace redact_detail;
  const char *scheme = FindScheme(begin, end);
  const char *authority = scheme != nullptr ? scheme + 3 : begin;
  const char *authorityEnd = FindIn(authority, end, "/?#");
  const char *at = UserInformationEnd(authority, authorityEnd, end);
  const char *rest = begin;
  if (at != nullptr) {
    emit(begin, authority);
    // Past the authority as parsed, the '@' may belong to a path: what was
    // dropped is marked, so that no host seems to be what it is not.
    if (at >= authorityEnd) {
      EmitText(kTraceDroppedValue, emit);
      emit(at, at + 1);
    }
    rest = at + 1;
  }
  if (!dropQuery) {
    emit(rest, end);
    return;
  }
  const char *query = FindIn(rest, end, "?#");
  emit(rest, query);
  if (query < end && *query == '?') {
    emit(query, query + 1);
    for (const char *key = query + 1;;) {
      const char *keyEnd = FindIn(key, end, "&#");
      const char *equals = FindIn(key, keyEnd, "=");
      emit(key, equals);
      if (equals < keyEnd) {
        emit(equals, equals + 1);
        EmitText(kTraceDroppedValue, emit);
      }
      query = keyEnd;
      if (keyEnd == end || *keyEnd != '&') break;
      emit(keyEnd, keyEnd + 1);
      key = keyEnd + 1;
    }
  }
  if (query < end && *query == '#') {
    emit(query, query + 1);
    if (query + 1 < end) EmitText(kTraceDroppedValue, emit);
  }
}

// A text that may quote URLs anywhere in it: each word (a run without
// blanks, control bytes or quotes) is treated as a URL, with its query
// dropped only when it has a scheme, so that a path or a sentence keeps its
// words and a proxy written as "user:password@host:port" loses its secret.
// A quoted span that holds an '@' is one URL from its quote to the last
// like it on the line, blanks and quotes included.
template <typename Sink>
void RedactText(const char *text, Sink &&emit) {
  using namespace redact_detail;
  const char *end = text + strlen(text);
  auto isBreak = [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7F || IsQuote(c) || c == '<' ||
           c == '>';
  };
  for (const char *p = text; p < end;) {
    const char *close = IsQuote(*p) ? QuotedSpanEnd(p, end) : nullptr;
    if (close != nullptr) {
      emit(p, p + 1);
      RedactUrl(p + 1, close, FindScheme(p + 1, close) != nullptr, emit);
      p = close;  // the closing quote is a break of its own
    }
    const char *wordEnd = p;
    while (wordEnd < end && !isBreak(*wordEnd)) ++wordEnd;
    if (wordEnd > p) RedactUrl(p, wordEnd, FindScheme(p, wordEnd) != nullptr, emit);
    const char *breakEnd = wordEnd;
    while (breakEnd < end && isBreak(*breakEnd) &&
           !(IsQuote(*breakEnd) && QuotedSpanEnd(breakEnd, end) != nullptr)) {
      ++breakEnd;
    }
    if (breakEnd > wordEnd) emit(wordEnd, breakEnd);
    p = breakEnd;
  }
}

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_REDACT_H_
