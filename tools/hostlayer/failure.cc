// Choosing the trace line that explains a failure, and writing it out.
#include "failure.h"

#include "core/trace_format.h"
#include "json.h"
#include "quote.h"

namespace hostlayer_tool {
namespace {

// The entry points' lines repeat what a deeper line already said.
bool IsSummary(const TraceRecord &record) {
  return record.function == "hostlayer_GetInterfaces" ||
         record.function == "hostlayer_datastream_Open";
}

// A label has three states: text is shown before the value, null hides the field, and the empty
// string that LabelOf returns for an unlisted key makes the key itself the label.
struct FieldLabel {
  const char *key;
  const char *label;  // null: the field is not shown
};

namespace key = hostlayer::trace_key;

const FieldLabel kFieldLabels[] = {
    {key::kPath, "file"},
    {key::kId, "id"},
    {key::kRegistered, "already registered under"},
    {key::kStatus, "HTTP status"},
    {key::kCurl, "libcurl code"},
    {key::kEntry, "entry"},
    {key::kDir, "directory"},
    {key::kHeader, "header file"},
    {key::kCache, "cache file"},
    {key::kVersion, "format version"},
    {key::kName, "name"},
    {key::kUrl, "URL"},
    {key::kCopy, "copy"},
    {key::kKind, nullptr},
    {key::kMode, nullptr},
    {key::kReason, nullptr},
};

// An unlisted key gives "" and not null, so a field missing from the table is still shown rather
// than silently dropped.
const char *LabelOf(const std::string &key) {
  for (const FieldLabel &entry : kFieldLabels) {
    if (key == entry.key) return entry.label;
  }
  return "";  // shown under its key
}

// What a start-up failure was, told by the kind of file the trace names.
struct KeyedMeaning {
  Activity activity;
  ResultCode code;
  const char *key;
  const char *meaning;
};

// One code can have several causes: at a start-up by scan, RC_FILE_OPEN concerns a header file
// when the trace line names kHeader and a cache file when it names kCache.
const KeyedMeaning kKeyedMeanings[] = {
    {Activity::kScanStartUp, RC_FILE_OPEN, key::kHeader, "a header file could not be opened"},
    {Activity::kScanStartUp, RC_FILE_OPEN, key::kCache, "a cache file could not be created"},
    {Activity::kScanStartUp, RC_WRITE, key::kPath,
     "the list cache file cannot carry this data file's name"},
};

// Activity, code and key must all match. Null means that the general meaning of the code applies.
const char *KeyedMeaningOf(Activity activity, ResultCode code, const std::string &key) {
  for (const KeyedMeaning &entry : kKeyedMeanings) {
    if (entry.activity == activity && entry.code == code && key == entry.key) return entry.meaning;
  }
  return nullptr;
}

// Returns the first record with this code that is not a summary, even if a summary came earlier;
// the first summary is only the fallback. The result points into records, so it is valid only
// while that vector is unchanged.
const TraceRecord *Explaining(const std::vector<TraceRecord> &records, const std::string &code) {
  const TraceRecord *summary = nullptr;
  for (const TraceRecord &record : records) {
    if (record.code != code) continue;
    if (!IsSummary(record)) return &record;
    if (summary == nullptr) summary = &record;
  }
  return summary;
}

// A subject named on the command line, or a reason of libcurl's, may quote
// a URL with its password.
std::string Shown(const std::string &text) { return WithoutSecrets(text); }

}  // namespace

Failure ExplainFailure(const std::vector<TraceRecord> &records, const std::string &subject,
                       ResultCode code, Activity activity) {
  Failure failure;
  failure.subject = subject;
  failure.code = code;
  failure.activity = activity;
  const char *name = hostlayer_ResultName(code);
  if (name == nullptr) return failure;
  const TraceRecord *record = Explaining(records, name);
  if (record == nullptr) return failure;
  bool first = true;
  for (const auto &field : record->fields) {
    if (field.first == key::kReason) {
      failure.reason = field.second;
      continue;
    }
    const char *label = LabelOf(field.first);
    if (label == nullptr) continue;
    if (first) {
      failure.subject = field.second;
      const char *meaning = KeyedMeaningOf(activity, code, field.first);
      if (meaning != nullptr) failure.meaning = meaning;
      first = false;
      continue;
    }
    if (!failure.detail.empty()) failure.detail += ", ";
    failure.detail += *label != '\0' ? label : field.first.c_str();
    failure.detail += " " + (field.first == key::kId ? QuotedId(field.second)
                                                      : QuotedName(field.second));
  }
  return failure;
}

std::string FailureLine(const Failure &failure) {
  const std::string described = failure.meaning.empty()
                                    ? DescribeResult(failure.code, failure.activity)
                                    : NameAndValue(failure.code) + ": " + failure.meaning;
  std::string line = "hostlayer: " + QuotedName(Shown(failure.subject)) + ": " + described;
  if (!failure.detail.empty()) line += "; " + Shown(failure.detail);
  if (!failure.reason.empty()) line += ": " + Shown(failure.reason);
  return line;
}

std::string FailureJson(const Failure &failure) {
  char code[16];
  snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(failure.code));
  std::string meaning =
      !failure.meaning.empty() ? failure.meaning : ResultMeaning(failure.code, failure.activity);
  std::string json = "{" + JsonName("subject", Shown(failure.subject)) + ", \"name\": \"" +
                     ResultName(failure.code) + "\", \"code\": \"" +
                     code + "\", \"number\": " + std::to_string(failure.code) +
                     ", \"meaning\": " + JsonString(meaning);
  if (!failure.detail.empty()) json += ", \"detail\": " + JsonString(Shown(failure.detail));
  if (!failure.reason.empty()) json += ", \"reason\": " + JsonString(Shown(failure.reason));
  return json + "}";
}

}  // namespace hostlayer_tool
