// Local stream opening: how a name that is no URL becomes an open file.
#ifndef HOSTLAYER_STREAM_LOCALSTREAM_H_
#define HOSTLAYER_STREAM_LOCALSTREAM_H_

#include <stdint.h>

#include "stream/name_kind.h"

namespace hostlayer {

// The copy of the latest audio reference, in the working directory. It
// outlives the stream opened on it; the layer never removes it.
constexpr const char kAudioCopyName[] = ".daf";

}  // namespace hostlayer

#endif  // HOSTLAYER_STREAM_LOCALSTREAM_H_
