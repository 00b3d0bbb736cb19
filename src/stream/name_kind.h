// What a name given to the data stream table is: the one rule, shared by the
// layer's stream opening and by the hostlayer program, which shows it. It is
// made of inline functions so that the program compiles the same text while
// the library keeps its internals hidden.
#ifndef HOSTLAYER_STREAM_NAME_KIND_H_
#define HOSTLAYER_STREAM_NAME_KIND_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "hostlayer.h"

namespace hostlayer {

enum class NameKind { kBrokerId, kAudioReference, kPath, kFileUrl, kNetworkUrl };

// The longest prefix (the bytes before the first ":") an audio reference may
// carry.
constexpr uint32_t kAudioPrefixMax = 31;

// The kind of a name that is not taken for a URL. Only a reading mode (first
// byte "r") tells them apart: under any other mode every name is a path. A
// name without "." is a broker id; one with ":" and "audio/" anywhere is an
// audio reference; anything else is a path.
inline NameKind ClassifyLocalName(const char *name, const char *mode) {
  if (mode[0] != 'r') return NameKind::kPath;
  if (strchr(name, '.') == nullptr) return NameKind::kBrokerId;
  if (strchr(name, ':') != nullptr && strstr(name, "audio/") != nullptr) {
    return NameKind::kAudioReference;
  }
  return NameKind::kPath;
}

// Only a reading mode goes to a URL: the URL side can do nothing else, so a
// URL opened for writing is a local path.
inline NameKind ClassifyName(const char *name, const char *mode) {
  int32_t scheme = URL_SCHEME_FILE;
  if (mode[0] == 'r' && UrlIsUrl(name, &scheme) == 1) {
    return scheme == URL_SCHEME_FILE ? NameKind::kFileUrl : NameKind::kNetworkUrl;
  }
  return ClassifyLocalName(name, mode);
}

// The bytes before the first ":" of an audio reference.
inline size_t AudioPrefixLength(const char *name) {
  return static_cast<size_t>(strchr(name, ':') - name);
}

// "broker-id", "audio", "path", "file-url" or "network-url".
inline const char *NameKindWord(NameKind kind) {
  switch (kind) {
    case NameKind::kBrokerId: return "broker-id";
    case NameKind::kAudioReference: return "audio";
    case NameKind::kPath: return "path";
    case NameKind::kFileUrl: return "file-url";
    case NameKind::kNetworkUrl: return "network-url";
  }
  return "path";
}

}  // namespace hostlayer

#endif  // HOSTLAYER_STREAM_NAME_KIND_H_
