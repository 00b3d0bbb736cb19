// Writing trace lines: the target is opened, written and closed per line, so
// that nothing stays open or allocated between failures.
#include "core/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace hostlayer {
namespace {

#define HOSTLAYER_TRACE_NAME_(name, value, meaning) {value##u, #name},
const struct {
  ResultCode value;
  const char *name;
} kCodeNames[] = {HOSTLAYER_RESULT_MAP(HOSTLAYER_TRACE_NAME_)};
#undef HOSTLAYER_TRACE_NAME_

const char kPrefix[] = "hostlayer trace: ";

// The target named by HOSTLAYER_TRACE, or null when the channel is off.
const char *TraceTarget() {
  const char *target = getenv("HOSTLAYER_TRACE");
  return target != nullptr && target[0] != '\0' ? target : nullptr;
}

// One line, gathered in a small stack buffer and written in pieces when it
// outgrows it. A FIFO without a reader is not waited for, and a pipe whose
// reader is gone raises no SIGPIPE in the caller's process: the signal is
// blocked while the line is written, and one that the write raised is taken
// back before the mask is restored.
class LineWriter {
 public:
  explicit LineWriter(const char *target) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &savedMask_);
    sigset_t pending;
    sigpending(&pending);
    pipePending_ = sigismember(&pending, SIGPIPE) == 1;
    if (strcmp(target, "-") == 0) {
      fd_ = STDERR_FILENO;
    } else {
      fd_ = open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
      owned_ = fd_ >= 0;
    }
  }
  ~LineWriter() {
    Put('\n');
    Flush();
    if (owned_) close(fd_);
    if (brokenPipe_ && !pipePending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const struct timespec now = {0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  }
  LineWriter(const LineWriter &) = delete;
  LineWriter &operator=(const LineWriter &) = delete;

  void Put(char byte) {
    if (length_ == sizeof buffer_) Flush();
    buffer_[length_++] = byte;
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
  // A URL without the user and password of its authority.
  void Url(const char *url) {
    const char *scheme = strstr(url, "://");
    if (scheme == nullptr) {
      Escaped(url, nullptr);
      return;
    }
    const char *authority = scheme + 3;
    const char *authorityEnd = authority + strcspn(authority, "/?#");
    const char *at = nullptr;
    for (const char *p = authority; p < authorityEnd; ++p) {
      if (*p == '@') at = p;
    }
    if (at == nullptr) {
      Escaped(url, nullptr);
      return;
    }
    Escaped(url, authority);
    Escaped(at + 1, nullptr);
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
    } else {
      Escaped(text, nullptr);
    }
    Put('"');
  }

 private:
  void Flush() {
    // A short or failed write loses the rest of the line, never the call.
    size_t done = 0;
    while (fd_ >= 0 && done < length_) {
      ssize_t wrote = write(fd_, buffer_ + done, length_ - done);
      if (wrote <= 0) {
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EPIPE) brokenPipe_ = true;
        break;
      }
      done += static_cast<size_t>(wrote);
    }
    length_ = 0;
  }

  char buffer_[512];
  size_t length_ = 0;
  int fd_ = -1;
  bool owned_ = false;
  sigset_t savedMask_;
  bool pipePending_ = false;  // a SIGPIPE of the process's own was waiting before
  bool brokenPipe_ = false;
};

}  // namespace

const char *ResultCodeName(ResultCode code) {
  for (const auto &entry : kCodeNames) {
    if (entry.value == code) return entry.name;
  }
  return "RC_UNKNOWN";
}

TraceField TraceErrno(int error) {
  if (error == 0) return TraceField();
  // The untranslated text: it needs no locale data and no allocation.
  const char *text = strerrordesc_np(error);
  return TraceText("reason", text != nullptr ? text : "unknown error");
}

namespace {

// Writes one line when the channel is on: the prefix, the function and what
// fill adds. errno is as it was.
template <typename Fill>
void WriteLine(const char *function, const Fill &fill) {
  const char *target = TraceTarget();
  if (target == nullptr) return;
  int savedErrno = errno;
  {
    LineWriter line(target);
    line.Puts(kPrefix);
    line.Puts(function);
    fill(line);
  }
  errno = savedErrno;
}

}  // namespace

void TraceFailure(const char *function, ResultCode code, TraceField a, TraceField b,
                  TraceField c, TraceField d) {
  WriteLine(function, [&](LineWriter &line) {
    line.Put(' ');
    line.Puts(ResultCodeName(code));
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

void TraceOpen(const char *function, const char *name, const char *kind, const char *target) {
  WriteLine(function, [&](LineWriter &line) {
    line.Puts(" open");
    bool url = UrlIsUrl(name, nullptr) == 1;
    line.Field(url ? TraceUrl("name", name) : TraceText("name", name));
    line.Field(TraceText("kind", kind));
    line.Field(url ? TraceUrl("target", target) : TraceText("target", target));
  });
}

void TraceNote(const char *function, const char *word, const TraceField *fields, size_t count) {
  WriteLine(function, [&](LineWriter &line) {
    line.Put(' ');
    line.Puts(word);
    for (size_t i = 0; i < count; ++i) line.Field(fields[i]);
  });
}

}  // namespace hostlayer
