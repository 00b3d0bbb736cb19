// The trace channel: one line for each failure the layer reports or absorbs,
// written where it happens, for the person who sets up an engine's data.
//
// Off unless the environment names a target: HOSTLAYER_TRACE is a file that
// lines are appended to, or "-" for standard error. HOSTLAYER_TRACE_OPENS=1
// adds one line per stream open with what the name resolved to. The setting
// is read at each line, so a trace costs nothing on paths that succeed, and
// writing one never changes a result, errno or the heap: the line is made
// whole first (on the stack, or a long one in pages mapped for it) and sent
// with one write(2), so lines of processes that share a file never mix; a
// target that cannot be written loses the line. A file the channel creates
// is readable by its owner only (0600).
//
// A line reads (trace_format.h)
//   hostlayer trace: FUNCTION CODE key="value" key="value"...
// where FUNCTION is the exported function that reports or absorbs the
// failure, CODE the result code's name and the fields name the path, id or
// URL involved and the system's reason. A value escapes ", \ and control
// bytes (\", \\, \xHH); a URL, and every URL-like word of a text from
// libcurl or a setting, passes through the one rule of what may be shown
// (core/redact.h): no user or password, no value of a query or fragment.
#ifndef HOSTLAYER_CORE_TRACE_H_
#define HOSTLAYER_CORE_TRACE_H_

#include <stddef.h>
#include <stdint.h>

#include "core/trace_format.h"
#include "hostlayer.h"

namespace hostlayer {

// One key="value" field of a trace line. A field without key is left out.
struct TraceField {
  enum Form : uint8_t { kText, kUrl, kRedacted, kNumber };
  const char *key = nullptr;
  const char *text = nullptr;  // kText, kUrl, kRedacted; null reads as an empty value
  long long number = 0;        // kNumber
  Form form = kText;
};

inline TraceField TraceText(const char *key, const char *text) {
  TraceField field;
  field.key = key;
  field.text = text;
  return field;
}
inline TraceField TraceUrl(const char *key, const char *url) {
  TraceField field = TraceText(key, url);
  field.form = TraceField::kUrl;
  return field;
}
// A text from libcurl or from a setting, which may quote a URL anywhere.
inline TraceField TraceRedacted(const char *key, const char *text) {
  TraceField field = TraceText(key, text);
  field.form = TraceField::kRedacted;
  return field;
}
inline TraceField TraceNumber(const char *key, long long number) {
  TraceField field;
  field.key = key;
  field.number = number;
  field.form = TraceField::kNumber;
  return field;
}
// reason="<the system's text for error>"; no field for 0.
TraceField TraceErrno(int error);

// Writes one failure line when the channel is on. errno is as it was.
__attribute__((cold, noinline)) void TraceFailure(const char *function, ResultCode code,
                                                   TraceField a = TraceField(),
                                                   TraceField b = TraceField(),
                                                   TraceField c = TraceField(),
                                                   TraceField d = TraceField());

// Whether HOSTLAYER_TRACE names a target: for a step that gathers more
// detail only when it will be written.
bool TraceOn();

// Whether HOSTLAYER_TRACE_OPENS=1 asks for a line per open (and a target is
// named).
bool TraceOpensOn();

// Writes one open line: "FUNCTION open name=... kind=... target=...". isUrl
// says that name and target are URLs, written as URLs are.
__attribute__((noinline)) void TraceOpen(const char *function, const char *name, bool isUrl,
                                         const char *kind, const char *target);

// Writes one line that reports no failure: "FUNCTION WORD" and the fields,
// e.g. the settings a URL stream class was made with.
__attribute__((noinline)) void TraceNote(const char *function, const char *word,
                                         const TraceField *fields, size_t count);

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_TRACE_H_
