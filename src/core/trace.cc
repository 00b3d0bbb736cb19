// Writing trace lines: the target is opened, written and closed per line, so
// that nothing stays open or allocated between failures.
#include "core/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "core/redact.h"
#include "core/trace_format.h"

namespace hostlayer {
namespace {

// The target named by HOSTLAYER_TRACE, or null when the channel is off.
const char *TraceTarget() {
  const char *target = getenv("HOSTLAYER_TRACE");
  return target != nullptr && target[0] != '\0' ? target : nullptr;
}

// Gathers one line into a buffer it does not own. Bytes past the limit are
// counted but not kept, so a first pass without a buffer measures the line.
class LineBuilder {
 public:
  LineBuilder(char *buffer, size_t limit) : buffer_(buffer), limit_(limit) {}

  size_t length() const { return length_; }

  void Put(char byte) {
    if (length_ < limit_) buffer_[length_] = byte;
    ++length_;
  }
  void Puts(const char *text) {
    for (; *text != '\0'; ++text) Put(*text);
  }
  void Number(long long value) {
    char digits[24];
    size_t count = 0;
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) Put('-');
    while (count > 0) Put(digits[--count]);
  }
  // The bytes from text to end (or to the NUL when end is null), escaped.
  void Escaped(const char *text, const char *end) {
    static const char kHex[] = "0123456789abcdef";
    for (; *text != '\0' && text != end; ++text) {
      unsigned char byte = static_cast<unsigned char>(*text);
      if (byte == '"' || byte == '\\') {
        Put('\\');
        Put(static_cast<char>(byte));
      } else if (byte < 0x20 || byte == 0x7F) {
        Put('\\');
        Put('x');
        Put(kHex[byte >> 4]);
        Put(kHex[byte & 0xF]);
      } else {
        Put(static_cast<char>(byte));
      }
    }
  }
  void Field(const TraceField &field) {
    if (field.key == nullptr) return;
    Put(' ');
    Puts(field.key);
    Put('=');
    if (field.form == TraceField::kNumber) {
      Number(field.number);
      return;
    }
    Put('"');
    const char *text = field.text != nullptr ? field.text : "";
    if (field.form == TraceField::kUrl) {
      Url(text);
    } else if (field.form == TraceField::kRedacted) {
      Redacted(text);
    } else {
      Escaped(text, nullptr);
    }
    Put('"');
  }

 private:
  // Through the one rule of what may be shown (core/redact.h).
  void Url(const char *url) {
    RedactUrl(url, url + strlen(url), true, [this](const char *b, const char *e) { Escaped(b, e); });
  }
  void Redacted(const char *text) {
    RedactText(text, [this](const char *b, const char *e) { Escaped(b, e); });
  }

  char *buffer_;
  size_t limit_;
  size_t length_ = 0;
};

// A line that fits here is made on the stack; a longer one in pages of its
// own (never the engine's heap), and only where those cannot be had is it
// cut, with kCutMarker at its end.
constexpr size_t kStackLine = 1024;
const char kCutMarker[] = " [line cut]\n";

// Sends one whole line with one write(2): lines that processes append to one
// file never mix. A FIFO without a reader is not waited for, and a pipe whose
// reader is gone raises no SIGPIPE in the caller's process: the signal is
// blocked while the line is written, and one that the write raised is taken
// back before the mask is restored.
void SendLine(const char *target, const char *line, size_t length) {
  sigset_t pipe, savedMask, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &savedMask);
  sigpending(&pending);
  bool pipePending = sigismember(&pending, SIGPIPE) == 1;  // the process's own
  bool owned = strcmp(target, "-") != 0;
  int fd = owned ? open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                        0600)
                 : STDERR_FILENO;
  bool brokenPipe = false;
  // A short write (a full disk) sends the rest at once; a failed one loses
  // the line, never the call.
  size_t done = 0;
  while (fd >= 0 && done < length) {
    ssize_t wrote = write(fd, line + done, length - done);
    if (wrote <= 0) {
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && errno == EPIPE) brokenPipe = true;
      break;
    }
    done += static_cast<size_t>(wrote);
  }
  if (owned && fd >= 0) close(fd);
  if (brokenPipe && !pipePending) {
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
}

// Writes one line when the channel is on: the prefix, the function and what
// fill adds, measured first and then made whole. errno is as it was.
template <typename Fill>
void WriteLine(const char *function, const Fill &fill) {
  const char *target = TraceTarget();
  if (target == nullptr) return;
  int savedErrno = errno;
  auto make = [&](LineBuilder *line) {
    line->Puts(kTracePrefix);
    line->Puts(function);
    fill(*line);
    line->Put('\n');
  };
  LineBuilder measure(nullptr, 0);
  make(&measure);
  const size_t length = measure.length();
  char stack[kStackLine];
  char *buffer = stack;
  void *pages = MAP_FAILED;
  if (length > sizeof stack) {
    pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages != MAP_FAILED) buffer = static_cast<char *>(pages);
  }
  if (buffer == stack && length > sizeof stack) {
    LineBuilder cut(stack, sizeof stack - (sizeof kCutMarker - 1));
    make(&cut);
    memcpy(stack + sizeof stack - (sizeof kCutMarker - 1), kCutMarker, sizeof kCutMarker - 1);
    SendLine(target, stack, sizeof stack);
  } else {
    LineBuilder whole(buffer, length);
    make(&whole);
    SendLine(target, buffer, length);
  }
  if (pages != MAP_FAILED) munmap(pages, length);
  errno = savedErrno;
}

// The name of a result code ("RC_FILE_OPEN"), or "RC_UNKNOWN".
const char *CodeWord(ResultCode code) {
  const char *name = hostlayer_ResultName(code);
  return name != nullptr ? name : "RC_UNKNOWN";
}

}  // namespace

TraceField TraceErrno(int error) {
  if (error == 0) return TraceField();
  // The untranslated text: it needs no locale data and no allocation.
  const char *text = strerrordesc_np(error);
  return TraceText(trace_key::kReason, text != nullptr ? text : "unknown error");
}

void TraceFailure(const char *function, ResultCode code, TraceField a, TraceField b,
                  TraceField c, TraceField d) {
  WriteLine(function, [&](LineBuilder &line) {
    line.Put(' ');
    line.Puts(CodeWord(code));
    line.Field(a);
    line.Field(b);
    line.Field(c);
    line.Field(d);
  });
}

bool TraceOn() { return TraceTarget() != nullptr; }

bool TraceOpensOn() {
  const char *opens = getenv("HOSTLAYER_TRACE_OPENS");
  return opens != nullptr && strcmp(opens, "1") == 0 && TraceOn();
}

void TraceOpen(const char *function, const char *name, bool isUrl, const char *kind,
               const char *target) {
  WriteLine(function, [&](LineBuilder &line) {
    line.Put(' ');
    line.Puts(kTraceOpenWord);
    line.Field(isUrl ? TraceUrl(trace_key::kName, name) : TraceText(trace_key::kName, name));
    line.Field(TraceText(trace_key::kKind, kind));
    line.Field(isUrl ? TraceUrl(trace_key::kTarget, target) : TraceText(trace_key::kTarget, target));
  });
}

void TraceNote(const char *function, const char *word, const TraceField *fields, size_t count) {
  WriteLine(function, [&](LineBuilder &line) {
    line.Put(' ');
    line.Puts(word);
    for (size_t i = 0; i < count; ++i) line.Field(fields[i]);
  });
}

}  // namespace hostlayer
