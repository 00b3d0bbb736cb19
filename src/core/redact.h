// The one rule for what the layer and the hostlayer program may show of a
// text that can quote a URL (a URL itself, libcurl's account of a failure, a
// setting's value): every URL-like word loses the user information of its
// authority (the user and password before an '@'), whether or not it has a
// "scheme://"; a word with a scheme also loses the values of its query and
// its fragment ("?key=...&key2=...#..."), which carry tokens. Inline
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

}  // namespace redact_detail

// One URL from begin to end: its user information goes; with dropQuery the
// values of its query and its fragment go too.
template <typename Sink>
void RedactUrl(const char *begin, const char *end, bool dropQuery, Sink &&emit) {
  using namespace redact_detail;
  const char *scheme = FindScheme(begin, end);
  const char *authority = scheme != nullptr ? scheme + 3 : begin;
  const char *authorityEnd = FindIn(authority, end, "/?#");
  const char *at = nullptr;
  for (const char *p = authority; p < authorityEnd; ++p) {
    if (*p == '@') at = p;
  }
  const char *rest = begin;
  if (at != nullptr) {
    emit(begin, authority);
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
template <typename Sink>
void RedactText(const char *text, Sink &&emit) {
  using namespace redact_detail;
  const char *end = text + strlen(text);
  auto isBreak = [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7F || c == '\'' || c == '"' ||
           c == '`' || c == '<' || c == '>';
  };
  for (const char *p = text; p < end;) {
    const char *wordEnd = p;
    while (wordEnd < end && !isBreak(*wordEnd)) ++wordEnd;
    if (wordEnd > p) RedactUrl(p, wordEnd, FindScheme(p, wordEnd) != nullptr, emit);
    const char *breakEnd = wordEnd;
    while (breakEnd < end && isBreak(*breakEnd)) ++breakEnd;
    if (breakEnd > wordEnd) emit(wordEnd, breakEnd);
    p = breakEnd;
  }
}

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_REDACT_H_
