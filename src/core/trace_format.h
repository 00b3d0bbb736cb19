// The form of a trace line, shared by the layer that writes the lines and by
// the hostlayer program that reads them back:
//   hostlayer trace: FUNCTION CODE key="value" key=number...
// where CODE is a result code's name, or the word "open" for the line of an
// open. A quoted value escapes ", \ and control bytes (\", \\, \xHH).
#ifndef HOSTLAYER_CORE_TRACE_FORMAT_H_
#define HOSTLAYER_CORE_TRACE_FORMAT_H_

namespace hostlayer {

constexpr char kTracePrefix[] = "hostlayer trace: ";
constexpr char kTraceOpenWord[] = "open";
// Written in place of each value of a URL's query and of its fragment.
constexpr char kTraceDroppedValue[] = "...";

// The keys of the fields, one for each kind of thing a line names.
namespace trace_key {
constexpr char kPath[] = "path";              // a file opened or registered
constexpr char kDir[] = "dir";                // a directory walked
constexpr char kHeader[] = "header";          // a header file met by a scan
constexpr char kCache[] = "cache";            // a list or header cache file
constexpr char kCopy[] = "copy";              // the audio copy
constexpr char kId[] = "id";                  // a broker id
constexpr char kRegistered[] = "registered";  // the path an id is registered under
constexpr char kUrl[] = "url";
constexpr char kStatus[] = "status";          // an HTTP status
constexpr char kCurl[] = "curl";              // a libcurl code
constexpr char kEntry[] = "entry";            // a list file's entry number
constexpr char kVersion[] = "version";        // an install format version
constexpr char kName[] = "name";              // a name given to an open
constexpr char kKind[] = "kind";              // what kind of name it is
constexpr char kMode[] = "mode";
constexpr char kTarget[] = "target";          // where an open name led
constexpr char kSize[] = "size";
constexpr char kCount[] = "count";
constexpr char kReason[] = "reason";          // the system's text, or the layer's
}  // namespace trace_key

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_TRACE_FORMAT_H_
