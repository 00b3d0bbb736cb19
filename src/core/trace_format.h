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
// In place of CODE on the line of the URL settings a class was made with.
constexpr char kTraceSettingsWord[] = "settings";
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
constexpr char kEffective[] = "effective";    // the URL a transfer ended at
constexpr char kSetting[] = "setting";        // an environment variable the layer reads
constexpr char kValue[] = "value";            // the value it was given
constexpr char kExpected[] = "expected";      // what a valid value is
constexpr char kDefault[] = "default";        // what holds in its place
constexpr char kOption[] = "option";          // a libcurl option that was refused
// The URL settings in force, each also named on the lines of its limit.
constexpr char kConnectTimeout[] = "connect_timeout";
constexpr char kStallTimeout[] = "stall_timeout";
constexpr char kFollow[] = "follow";
constexpr char kMaxBytes[] = "max_bytes";
constexpr char kCaFile[] = "ca_file";
constexpr char kCaPath[] = "ca_path";
constexpr char kProxy[] = "proxy";
}  // namespace trace_key

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_TRACE_FORMAT_H_
