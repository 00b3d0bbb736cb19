// Telling names apart and resolving them against the registry.
#include "name_resolution.h"

#include <string.h>

#include "quote.h"

namespace hostlayer_tool {

// The layer classifies a name together with its open mode, so the mode is fixed to "rb" here and
// the answer holds for reading only.
NameKind KindWhenRead(const char *name) { return hostlayer::ClassifyName(name, "rb"); }

Activity ActivityOf(NameKind kind, const char *name) {
  switch (kind) {
    case NameKind::kBrokerId:
      return strchr(name, ':') != nullptr && strstr(name, "audio/") != nullptr
                 ? Activity::kAudioLikeId
                 : Activity::kBrokerId;
    case NameKind::kAudioReference: return Activity::kAudio;
    case NameKind::kPath: return Activity::kPath;
    case NameKind::kFileUrl:
    case NameKind::kNetworkUrl: return Activity::kUrl;
  }
  // Every kind returns above. This line serves only a value outside those cases.
  return Activity::kOther;
}

Resolution ResolveName(DataClass *data, const char *name) {
  Resolution resolution;
  resolution.kind = KindWhenRead(name);
  switch (resolution.kind) {
    case NameKind::kBrokerId: {
      char *fullPath = nullptr;
      // The target takes its own copy of the path before the free below, which runs after a failed
      // lookup too, with fullPath as the call left it.
      resolution.result = hostlayer_data_GetFullPathName(name, &fullPath, data);
      if (resolution.result == RC_OK) resolution.target = fullPath;
      hostlayer_data_FreeFullPathName(fullPath, data);
      break;
    }
    case NameKind::kAudioReference: {
      // An audio reference contains ":", so colon is not null. The first one splits the name:
      // "a:audio/b.wav" gives prefix "a" and target "audio/b.wav".
      const char *colon = strchr(name, ':');
      resolution.prefix.assign(name, static_cast<size_t>(colon - name));
      resolution.target = colon + 1;
      // An overlong prefix sets only the result; prefix and target stay filled.
      if (hostlayer::AudioPrefixLength(name) > hostlayer::kAudioPrefixMax) {
        resolution.result = RC_INVALID_ARG;
      }
      break;
    }
    case NameKind::kPath:
    case NameKind::kFileUrl:
    case NameKind::kNetworkUrl:
      resolution.target = name;
      break;
  }
  return resolution;
}

std::string LowerCaseHint(DataClass *data, const std::string &name) {
  char *lowered = hostlayer_CopyToChar(data->heap, name.c_str());
  if (lowered == nullptr) return "";
  std::string hint;
  char *fullPath = nullptr;
  // A name that lowering leaves unchanged skips the lookup, since no other spelling could be
  // suggested. fullPath is then still null at the free below.
  if (name != lowered && hostlayer_data_GetFullPathName(lowered, &fullPath, data) == RC_OK) {
    hint = "ids are lower case: did you mean " + QuotedId(lowered) + "?";
  }
  hostlayer_data_FreeFullPathName(fullPath, data);
  hostlayer_heap_Free(data->heap, lowered);
  return hint;
}

}  // namespace hostlayer_tool
