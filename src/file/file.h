// Internal helpers of the stdio file primitives.
#ifndef HOSTLAYER_FILE_FILE_H_
#define HOSTLAYER_FILE_FILE_H_

#include <stdint.h>
#include <stdio.h>

namespace hostlayer {

// Reads the size of an open stream and puts the stream back where it was.
// False when a step fails or when the position or the size does not fit in
// a signed 32-bit value; the stream may then be left at its end.
bool ReadStreamSize(FILE *stream, int32_t *outSize);

}  // namespace hostlayer

#endif  // HOSTLAYER_FILE_FILE_H_
