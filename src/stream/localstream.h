// Local stream opening: how a name that is no URL becomes an open file.
#ifndef HOSTLAYER_STREAM_LOCALSTREAM_H_
#define HOSTLAYER_STREAM_LOCALSTREAM_H_

#include <stdint.h>

namespace hostlayer {

// The copy of the latest audio reference, in the working directory. It
// outlives the stream opened on it; the layer never removes it.
constexpr const char kAudioCopyName[] = ".daf";

// The longest prefix (the bytes before the first ":") an audio reference may
// carry.
constexpr uint32_t kAudioPrefixMax = 31;

enum class LocalNameKind { kBrokerId, kAudioReference, kPath };

// The kind of name under mode. Only a reading mode (first byte "r") tells
// them apart: under any other mode every name is a path.
LocalNameKind ClassifyLocalName(const char *name, const char *mode);

}  // namespace hostlayer

#endif  // HOSTLAYER_STREAM_LOCALSTREAM_H_
