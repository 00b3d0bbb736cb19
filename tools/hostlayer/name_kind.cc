// Telling names apart and resolving them against the registry.
#include "name_kind.h"

#include <string.h>

namespace hostlayer_tool {
namespace {

// The longest audio prefix the layer accepts.
constexpr size_t kMaxAudioPrefix = 31;

}  // namespace

// The order of the tests decides. A URL without a "." would pass for a broker id if the scheme
// were not asked first, and "ab:audio/x" is a broker id because the missing "." is noticed before
// the audio test.
NameKind ClassifyName(const char *name) {
  int32_t scheme = URL_SCHEME_FILE;
  if (UrlIsUrl(name, &scheme) == 1) {
    return scheme == URL_SCHEME_FILE ? NameKind::kFileUrl : NameKind::kNetworkUrl;
  }
  if (strchr(name, '.') == nullptr) return NameKind::kBrokerId;
  if (strchr(name, ':') != nullptr && strstr(name, "audio/") != nullptr) return NameKind::kAudio;
  return NameKind::kPath;
}

const char *NameKindWord(NameKind kind) {
  switch (kind) {
    case NameKind::kBrokerId: return "broker-id";
    case NameKind::kAudio: return "audio";
    case NameKind::kPath: return "path";
    case NameKind::kFileUrl: return "file-url";
    case NameKind::kNetworkUrl: return "network-url";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "path";
}

Activity ActivityOf(NameKind kind) {
  switch (kind) {
    case NameKind::kBrokerId: return Activity::kBrokerId;
    case NameKind::kAudio: return Activity::kAudio;
    case NameKind::kPath: return Activity::kPath;
    case NameKind::kFileUrl:
    case NameKind::kNetworkUrl: return Activity::kUrl;
  }
  return Activity::kOther;
}

Resolution ResolveName(DataClass *data, const char *name) {
  Resolution resolution;
  resolution.kind = ClassifyName(name);
  switch (resolution.kind) {
    case NameKind::kBrokerId: {
      char *fullPath = nullptr;
      resolution.result = hostlayer_data_GetFullPathName(name, &fullPath, data);
      // The path is copied into target before the buffer is handed back below; the release call is
      // made after a failed lookup too, with fullPath null unless the call set it.
      if (resolution.result == RC_OK) resolution.target = fullPath;
      hostlayer_data_FreeFullPathName(fullPath, data);
      break;
    }
    case NameKind::kAudio: {
      // colon cannot be null, since ClassifyName found a ":" before choosing this kind.
      // "ab:audio/x.wav" splits into prefix "ab" and target "audio/x.wav".
      const char *colon = strchr(name, ':');
      resolution.prefix.assign(name, static_cast<size_t>(colon - name));
      resolution.target = colon + 1;
      // A prefix of 31 bytes passes and one of 32 is refused, with prefix and target filled in
      // either way.
      if (resolution.prefix.size() > kMaxAudioPrefix) resolution.result = RC_INVALID_ARG;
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

}  // namespace hostlayer_tool
