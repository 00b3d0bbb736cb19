// How a name given to the data stream table is opened for reading: the same
// decisions the layer takes, made here so that the program can show them
// without opening anything.
#ifndef HOSTLAYER_TOOLS_NAME_KIND_H_
#define HOSTLAYER_TOOLS_NAME_KIND_H_

#include <string>

#include "hostlayer.h"
#include "result_names.h"

namespace hostlayer_tool {

enum class NameKind { kBrokerId, kAudio, kPath, kFileUrl, kNetworkUrl };

// Where a name leads when it is opened with a reading mode.
struct Resolution {
  NameKind kind = NameKind::kPath;
  ResultCode result = RC_OK;  // what opening it would fail with, as far as known
  std::string target;         // full path, audio source, path or URL
  std::string prefix;         // an audio reference's prefix
};

// The kind of name: a URL by its scheme, else a broker id (no "."), else an
// audio reference (":" and "audio/" anywhere), else a path.
NameKind ClassifyName(const char *name);

// "broker-id", "audio", "path", "file-url" or "network-url".
const char *NameKindWord(NameKind kind);

// The activity whose meanings describe failures on a name of this kind.
Activity ActivityOf(NameKind kind);

// Resolves name against the registry of data: broker ids are looked up, the
// other kinds are taken apart as the layer takes them apart.
Resolution ResolveName(DataClass *data, const char *name);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_NAME_KIND_H_
