// How a name given to the data stream table is opened for reading, shown
// without opening anything. The kinds come from the layer's own rule.
#ifndef HOSTLAYER_TOOLS_NAME_RESOLUTION_H_
#define HOSTLAYER_TOOLS_NAME_RESOLUTION_H_

#include <string>

#include "hostlayer.h"
#include "result_names.h"
#include "stream/name_kind.h"

namespace hostlayer_tool {

using hostlayer::NameKind;
using hostlayer::NameKindWord;  // "broker-id", "audio", "path", "file-url", "network-url"

// Where a name leads when it is opened with a reading mode.
struct Resolution {
  NameKind kind = NameKind::kPath;
  ResultCode result = RC_OK;  // what opening it would fail with, as far as known
  std::string target;         // full path, audio source, path or URL
  std::string prefix;         // an audio reference's prefix
};

// The kind of name when it is opened for reading.
NameKind KindWhenRead(const char *name);

// The activity whose meanings describe failures on name, of this kind. A
// broker id with ":" and "audio/" is an audio reference without its ".".
Activity ActivityOf(NameKind kind, const char *name);

// Resolves name against the registry of data: broker ids are looked up, the
// other kinds are taken apart as the layer takes them apart.
Resolution ResolveName(DataClass *data, const char *name);

// For a broker id that is not registered while its lowered form (the layer's
// own lowering) is: "ids are lower case: did you mean "voice/a"?". Empty
// otherwise.
std::string LowerCaseHint(DataClass *data, const std::string &name);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_NAME_RESOLUTION_H_
