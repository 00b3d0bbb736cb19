// Capturing the layer's trace lines in an anonymous file.
#include "trace_capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/trace_format.h"

namespace hostlayer_tool {
namespace {

using hostlayer::kTracePrefix;

// Returns -1 for a character that is no hex digit; ReadQuoted tests both digits for this before it
// decodes them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted value from line[*at] (the opening quote); *at ends after the
// closing quote. False when the quote is not closed.
bool ReadQuoted(const std::string &line, size_t *at, std::string *value) {
  size_t i = *at + 1;
  while (i < line.size() && line[i] != '"') {
    if (line[i] == '\\' && i + 1 < line.size()) {
      char next = line[i + 1];
      // A backslash, x and two hex digits make one byte: \x41 gives 4 * 16 + 1 = 65, "A". After
      // any other backslash the next character is taken as it stands, so an escaped quote does not
      // end the value.
      if (next == 'x' && i + 3 < line.size() && HexValue(line[i + 2]) >= 0 &&
          HexValue(line[i + 3]) >= 0) {
        *value += static_cast<char>(HexValue(line[i + 2]) * 16 + HexValue(line[i + 3]));
        i += 4;
        continue;
      }
      *value += next;
      i += 2;
      continue;
    }
    *value += line[i++];
  }
  // The line ended before the closing quote; *at is left unmoved, though *value may hold part of
  // the text.
  if (i >= line.size()) return false;
  *at = i + 1;
  return true;
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped. It gives
// up silently at the first write that fails or takes nothing.
void WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

}  // namespace

// Returns the first match when a key occurs twice. The pointer leads into fields and is good only
// while the record lives unchanged.
const std::string *TraceRecord::Find(const std::string &key) const {
  for (const auto &field : fields) {
    if (field.first == key) return &field.second;
  }
  return nullptr;
}

// The record is cleared first and filled along the way, so after a false return it may hold a
// partial result.
bool ParseTraceLine(const std::string &line, TraceRecord *record) {
  *record = TraceRecord();
  if (line.compare(0, sizeof kTracePrefix - 1, kTracePrefix) != 0) return false;
  size_t at = sizeof kTracePrefix - 1;
  size_t space = line.find(' ', at);
  if (space == std::string::npos) space = line.size();
  record->function = line.substr(at, space - at);
  at = space + 1;
  // With no space after the function name, at is now one past the size: the line has no code.
  if (at > line.size()) return false;
  space = line.find(' ', at);
  if (space == std::string::npos) space = line.size();
  record->code = line.substr(at, space - at);
  at = space;
  while (at < line.size()) {
    // Each round starts at the space before a field, so text directly after a closing quote makes
    // the line malformed.
    if (line[at] != ' ') return false;
    size_t equals = line.find('=', at + 1);
    if (equals == std::string::npos) return false;
    std::string key = line.substr(at + 1, equals - at - 1);
    std::string value;
    at = equals + 1;
    if (at < line.size() && line[at] == '"') {
      if (!ReadQuoted(line, &at, &value)) return false;
    } else {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      value = line.substr(at, end - at);
      at = end;
    }
    record->fields.emplace_back(std::move(key), std::move(value));
  }
  return !record->function.empty() && !record->code.empty();
}

TraceCapture::~TraceCapture() {
  if (fd_ >= 0) close(fd_);
}

bool TraceCapture::Begin(bool verbose, FILE *err) {
  // Must be read before the setenv below replaces the variable.
  const char *own = getenv("HOSTLAYER_TRACE");
  // With -v a target of "-" would show each line twice.
  if (own != nullptr && own[0] != '\0' && !(verbose && strcmp(own, "-") == 0)) passOn_ = own;
  fd_ = memfd_create("hostlayer-trace", MFD_CLOEXEC);
  if (fd_ < 0) return false;
  // The layer opens the file by name for each line and appends to it.
  std::string name = "/proc/self/fd/" + std::to_string(fd_);
  // Tries the name the way the layer will use it. If that fails, the environment is still
  // untouched and the layer keeps its former target.
  int probe = open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (probe < 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  close(probe);
  // The name refers to fd_, so the descriptor has to stay open for as long as the layer traces.
  setenv("HOSTLAYER_TRACE", name.c_str(), 1);
  if (verbose) {
    setenv("HOSTLAYER_TRACE_OPENS", "1", 1);
    show_ = err;
  }
  return true;
}

std::vector<TraceRecord> TraceCapture::TakeNew() {
  std::vector<TraceRecord> records;
  if (fd_ < 0) return records;
  std::string text;
  char buffer[4096];
  for (;;) {
    // Reads from the program's own position, read_, so each call picks up where the last one
    // ended.
    ssize_t got = pread(fd_, buffer, sizeof buffer, read_);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    read_ += got;
  }
  if (text.empty()) return records;
  if (show_ != nullptr) {
    // Output already printed goes out first, so that it stands before the trace lines when both
    // streams share a terminal.
    fflush(stdout);
    fwrite(text.data(), 1, text.size(), show_);
    fflush(show_);
  }
  if (!passOn_.empty()) {
    // The target is opened anew for each batch; if that fails, the lines are dropped there but
    // still parsed below.
    int fd = passOn_ == "-"
                 ? STDERR_FILENO
                 : open(passOn_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      WriteAll(fd, text);
      if (fd != STDERR_FILENO) close(fd);
    }
  }
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    TraceRecord record;
    // A line that does not parse gives no record, though it was shown and passed on above.
    if (ParseTraceLine(text.substr(start, end - start), &record)) records.push_back(record);
  }
  return records;
}

}  // namespace hostlayer_tool
