// scan, header, resolve and cat: what the program shows of a started layer.
#include "commands.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "failure.h"
#include "json.h"
#include "name_resolution.h"
#include "quote.h"
#include "result_names.h"

namespace hostlayer_tool {
namespace {

// An error line or the summary follows the output written before it, also
// when both streams go to one place.
// The trace lines of the failed call name its file or URL and the reason.
// Returns the exit status the failure gives.
// An id that is registered in lower case says so.
int Report(LayerSession &session, FILE *out, FILE *err, const std::string &subject,
           ResultCode code, Activity activity) {
  fflush(out);
  Failure failure = session.Explain(subject, code, activity);
  if (code == RC_NOT_FOUND && (activity == Activity::kBrokerId || activity == Activity::kAudioLikeId)) {
    std::string hint = LowerCaseHint(session.data(), subject);
    if (!hint.empty()) failure.detail = failure.detail.empty() ? hint : hint + ", " + failure.detail;
  }
  fprintf(err, "%s\n", FailureLine(failure).c_str());
  return ExitStatusOf(code, activity);
}

// The layer hands over the text as a NUL-terminated string without a length, so the size is
// counted here on each call. A null header, as opposed to an empty one, also counts as 0.
size_t HeaderBytes(LayerSession &session) {
  const char *header = session.set().brokerHeader;
  return header != nullptr ? strlen(header) : 0;
}

// Walks the layer's file list in its own order. In both formats count ends as the number of
// entries; in JSON it also decides whether a comma goes before an object. The text form sends its
// summary to err, so out carries nothing but tab-separated entries, while the JSON form puts the
// figures into the document itself.
int RunScan(const Options &options, LayerSession &session, FILE *out, FILE *err) {
  const FileEntry *entries = session.data()->fileList;
  uint32_t count = 0;
  if (options.json) {
    fputs("{\n  \"entries\": [", out);
    for (const FileEntry *entry = entries; entry != nullptr; entry = entry->next, ++count) {
      fprintf(out, "%s\n    {%s, %s, \"refCount\": %u}", count == 0 ? "" : ",",
              JsonName("id", entry->brokerId).c_str(), JsonName("path", entry->fullPath).c_str(),
              entry->refCount);
    }
    // With no entries the bracket closes at once, giving "[]"; otherwise it goes on a line of its
    // own.
    fprintf(out,
            "%s],\n  \"headerBytes\": %zu,\n  \"wallMs\": %d,\n  \"cpuMs\": %lld\n}\n",
            count == 0 ? "" : "\n  ", HeaderBytes(session), session.wallMs(),
            static_cast<long long>(session.cpuMs()));
    return kExitOk;
  }
  for (const FileEntry *entry = entries; entry != nullptr; entry = entry->next, ++count) {
    fprintf(out, "%s\t%s\t%u\n", QuotedName(entry->brokerId).c_str(),
            QuotedName(entry->fullPath).c_str(), entry->refCount);
  }
  fflush(out);
  fprintf(err, "%u %s, %zu header bytes; start-up %d ms wall-clock, %lld ms CPU\n", count,
          count == 1 ? "entry" : "entries", HeaderBytes(session), session.wallMs(),
          static_cast<long long>(session.cpuMs()));
  return kExitOk;
}

// Writes the header text byte for byte, with no newline added, so that redirected output equals
// the text the layer holds. A null header writes nothing and still counts as success.
int RunHeader(LayerSession &session, FILE *out) {
  const char *header = session.set().brokerHeader;
  if (header != nullptr) fwrite(header, 1, strlen(header), out);
  return kExitOk;
}

int RunResolve(const Options &options, LayerSession &session, FILE *out, FILE *err) {
  int status = kExitOk;
  if (options.json) fputs("[", out);
  bool first = true;
  for (const std::string &asked : options.names) {
    Resolution resolution = ResolveName(session.data(), asked.c_str());
    const Activity activity = ActivityOf(resolution.kind, asked.c_str());
    if (resolution.result != RC_OK) {
      status = std::max(status, Report(session, out, err, asked, resolution.result, activity));
    }
    // A URL is shown as every output shows one: without its user's password
    // or its query's values.
    const bool url = resolution.kind == NameKind::kFileUrl || resolution.kind == NameKind::kNetworkUrl;
    const std::string name = url ? WithoutSecrets(asked) : asked;
    if (url) resolution.target = WithoutSecrets(resolution.target);
    if (!options.json) {
      if (resolution.result == RC_OK) {
        fprintf(out, "%s\t%s\t%s\n", QuotedName(name).c_str(), NameKindWord(resolution.kind),
                QuotedName(resolution.target).c_str());
      }
      continue;
    }
    fprintf(out, "%s\n  {%s, \"kind\": \"%s\"", first ? "" : ",", JsonName("name", name).c_str(),
            NameKindWord(resolution.kind));
    first = false;
    if (resolution.kind == NameKind::kAudioReference) {
      fprintf(out, ", %s", JsonName("prefix", resolution.prefix).c_str());
    }
    if (resolution.result == RC_OK) {
      fprintf(out, ", %s}", JsonName("target", resolution.target).c_str());
    } else {
      fprintf(out, ", \"error\": \"%s\", \"code\": \"0x%08X\", \"number\": %u, \"meaning\": %s",
              ResultName(resolution.result),
              static_cast<unsigned>(resolution.result), static_cast<unsigned>(resolution.result),
              JsonString(ResultMeaning(resolution.result, activity)).c_str());
      std::string hint = resolution.result == RC_NOT_FOUND ? LowerCaseHint(session.data(), name) : "";
      fprintf(out, "%s}", hint.empty() ? "" : (", \"detail\": " + JsonString(hint)).c_str());
    }
  }
  if (options.json) fputs(first ? "]\n" : "\n]\n", out);
  return status;
}

// Copies one open stream to out. Returns the exit status: a failure with its
// error line written, or a failure of out itself (*outputFailed).
int CopyStream(LayerSession &session, DataStream *stream, const std::string &name, FILE *out,
               FILE *err, bool *outputFailed) {
  const IDataStream *table = session.set().dataStreamInterface;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // The item size is 1, so the result is a count of bytes; a negative result signals a failure.
    int32_t got = table->Read(buffer.data(), 1, static_cast<uint32_t>(buffer.size()), stream);
    if (got == 0) break;
    if (got < 0) {
      ResultCode rc = table->Error(stream);
      // A negative read must not end as a success, so RC_READ stands in when the stream itself
      // records no error.
      return Report(session, out, err, name, rc != RC_OK ? rc : RC_READ, Activity::kRead);
    }
    if (fwrite(buffer.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
      *outputFailed = true;  // reported once, when the program ends
      return kExitFailure;
    }
  }
  // A read of 0 ends the loop both at the end of the data and after an error that the stream only
  // records, and this query tells the two apart. Bytes copied before the error have already gone
  // to out.
  ResultCode rc = table->Error(stream);
  return rc != RC_OK ? Report(session, out, err, name, rc, Activity::kRead) : kExitOk;
}

// The contents follow one another on out with nothing between them. A failed open or read is
// reported and the next name is tried; only a failure of out ends the loop early, since nothing
// further could be written.
int RunCat(const Options &options, LayerSession &session, FILE *out, FILE *err) {
  const InterfaceSet &set = session.set();
  const IDataStream *table = set.dataStreamInterface;
  int status = kExitOk;
  for (const std::string &name : options.names) {
    DataStream *stream = nullptr;
    ResultCode rc = table->Open(set.dataHandle, set.heapHandle, name.c_str(), "rb", &stream);
    if (rc != RC_OK) {
      Activity activity = ActivityOf(KindWhenRead(name.c_str()), name.c_str());
      status = std::max(status, Report(session, out, err, name, rc, activity));
      continue;
    }
    session.FlushTrace();
    bool outputFailed = false;
    status = std::max(status, CopyStream(session, stream, name, out, err, &outputFailed));
    // Closing comes after CopyStream, which still asks the stream for its error, and before the
    // break, so that a stream is also released when out fails.
    table->Close(stream);
    if (outputFailed) break;
  }
  return status;
}

}  // namespace

int RunCommand(const Options &options, LayerSession &session, FILE *out, FILE *err) {
  switch (options.command) {
    case Command::kScan: return RunScan(options, session, out, err);
    case Command::kHeader: return RunHeader(session, out);
    case Command::kResolve: return RunResolve(options, session, out, err);
    case Command::kCat: return RunCat(options, session, out, err);
    case Command::kCheck:  // runs without a started layer
    case Command::kNone: break;
  }
  return kExitUsage;
}

}  // namespace hostlayer_tool
