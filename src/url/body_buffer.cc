#include "url/body_buffer.h"

#include <string.h>

namespace hostlayer {
namespace {

uint64_t Larger(uint64_t a, uint64_t b) { return a > b ? a : b; }
uint64_t Smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

bool Grow(BodyBuffer *body, uint32_t room) {
  DataBuffer *content = body->content;
  void *grown = hostlayer_heap_Realloc(content->heap, content->bytes, room);
  if (grown == nullptr) return false;
  content->bytes = static_cast<unsigned char *>(grown);
  body->capacity = room;
  return true;
}

}  // namespace

bool BlockCount(uint32_t size, size_t itemSize, size_t itemCount, uint32_t *outCount) {
  // An empty block changes nothing (growing nothing by nothing would make a
  // zero-sized block and turn an empty body into a content).
  if (itemSize == 0 || itemCount == 0) return false;
  if (itemSize > UINT32_MAX / itemCount) return false;
  uint64_t count = static_cast<uint64_t>(itemSize) * itemCount;
  if (size + count > UINT32_MAX) return false;
  *outCount = static_cast<uint32_t>(count);
  return true;
}

uint32_t BodyRoom(uint32_t capacity, uint64_t needed, int64_t announced, uint32_t bound) {
  uint64_t room = Larger(needed, 2 * static_cast<uint64_t>(capacity));
  if (announced >= 0 && static_cast<uint64_t>(announced) >= needed) {
    uint64_t length = static_cast<uint64_t>(announced);
    room = Smaller(Larger(room, Smaller(length, needed + kRoomAheadOfBytes)), length);
  }
  if (bound != 0) room = Smaller(room, bound);
  return static_cast<uint32_t>(Smaller(room, UINT32_MAX));
}

bool AppendToBody(BodyBuffer *body, const char *bytes, uint32_t count, int64_t announced,
                  uint32_t bound) {
  DataBuffer *content = body->content;
  uint64_t needed = static_cast<uint64_t>(content->size) + count;
  if (needed > body->capacity) {
    uint32_t room = BodyRoom(body->capacity, needed, announced, bound);
    if (body->roomRefused) {
      uint64_t step = needed + kRoomAheadOfBytes;
      if (bound != 0 && step > bound) step = bound;
      room = static_cast<uint32_t>(Smaller(Smaller(room, step), UINT32_MAX));
    }
    // The room ahead is a saving, not a need: a body that fits the memory
    // there is when grown block by block still fits.
    if (!Grow(body, room)) {
      if (room == needed) return false;
      body->roomRefused = true;
      if (!Grow(body, static_cast<uint32_t>(needed))) return false;
    }
  }
  memcpy(content->bytes + content->size, bytes, count);
  content->size = static_cast<uint32_t>(needed);
  return true;
}

void FitBody(BodyBuffer *body) {
  DataBuffer *content = body->content;
  if (content->bytes == nullptr || content->size == 0 || content->size == body->capacity) return;
  // Shrinking moves no byte of a large block; a failure keeps the old one.
  void *fitted = hostlayer_heap_Realloc(content->heap, content->bytes, content->size);
  if (fitted == nullptr) return;
  content->bytes = static_cast<unsigned char *>(fitted);
  body->capacity = content->size;
}

}  // namespace hostlayer
