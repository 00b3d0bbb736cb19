// The body of one transfer as it arrives. Its block is reserved ahead of the
// bytes (twice what it held, or the length the response announced), so that
// a body of many blocks is grown a few times rather than once a block; when
// the transfer has ended, the room past the bytes is given back.
#ifndef HOSTLAYER_URL_BODY_BUFFER_H_
#define HOSTLAYER_URL_BODY_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include "hostlayer.h"

namespace hostlayer {

// The most reserved ahead of the bytes on the word of an announced length
// alone: a response that announces gigabytes and sends a few bytes makes the
// layer hold no more than this, and the block still grows as bytes arrive.
constexpr uint32_t kRoomAheadOfBytes = 16u << 20;

struct BodyBuffer {
  DataBuffer *content;  // bytes and size: what has arrived
  uint32_t capacity;    // the bytes its block has room for
  // The heap refused a room ahead once: from then on the block grows by at
  // most kRoomAheadOfBytes, so that a refusal the transfer absorbs is met
  // once, not once a block.
  bool roomRefused;
};

// The count of a block of itemCount items of itemSize bytes that follows
// size bytes, or false when the block is empty or would carry the size past
// UINT32_MAX (the size is a 32-bit count).
bool BlockCount(uint32_t size, size_t itemSize, size_t itemCount, uint32_t *outCount);

// The room to reserve for needed bytes, more than capacity: twice the
// capacity, at least needed; while an announced length (-1: none) is still
// ahead, up to kRoomAheadOfBytes past needed and never past the announced
// length; never past bound (0: none) or UINT32_MAX. needed is at most
// UINT32_MAX, and at most bound when there is one.
uint32_t BodyRoom(uint32_t capacity, uint64_t needed, int64_t announced, uint32_t bound);

// Appends count bytes, first growing the block to BodyRoom when they do not
// fit (after a refusal, to kRoomAheadOfBytes past them), or to just the
// bytes needed when that room cannot be had. False when the block cannot
// grow: the body is unchanged.
bool AppendToBody(BodyBuffer *body, const char *bytes, uint32_t count, int64_t announced,
                  uint32_t bound);

// Shrinks the block to the bytes it holds. A block that cannot shrink stays
// as it is, which is no failure.
void FitBody(BodyBuffer *body);

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_BODY_BUFFER_H_
