// A model-based target for the URL reader and the file primitives. The input
// becomes a content and a sequence of reads, seeks, size and error queries
// (and writes and reopens); each call goes to a stdio stream on a file that
// holds the content and to two URL readers on a file:// URL of it, directly
// or through the IDataStream table, and each result is checked against a
// small model of the stream it went to.
//
// Input: flags (1 byte; bit 0: through the table), content length (2 bytes, little-endian, cut to what
// follows), the content, then operations of 7 bytes each.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hostlayer.h"

using hostlayer_fuzz::Input;
using hostlayer_fuzz::Quote;

namespace {

// Item sizes, counts and seek arguments: mostly small, with the edges of the
// 32-bit ranges mixed in.
uint32_t PickCount(uint8_t selector, uint32_t word) {
  static const uint32_t kEdges[] = {0, 1, 2, 3, 4, 7, 16, 4096, 0x7fffffffu, 0x80000000u,
                                    0xffffffffu, 0x10000u};
  if (selector < 160) return selector % 24;
  if (selector < 220) return kEdges[selector % (sizeof kEdges / sizeof kEdges[0])];
  return word;
}

int32_t PickDirection(uint8_t selector) {
  static const int32_t kDirections[] = {1, -1, 1, -1, 1, -1, 0, 2, -2, INT32_MAX, INT32_MIN};
  return kDirections[selector % (sizeof kDirections / sizeof kDirections[0])];
}

uint32_t PickOrigin(uint8_t selector) {
  if (selector < 200) return selector % 3;
  static const uint32_t kOrigins[] = {3, 4, 0x7fffffffu, 0x80000000u, 0xffffffffu};
  return kOrigins[selector % 5];
}

// The file primitives over a read-only stdio stream on a regular file: fread
// takes what is there and counts whole items, fseek may pass the end but not
// the start, a write to a read-only stream fails and sets the error flag.
struct FileModel {
  const std::string *content;
  int64_t position = 0;
  bool error = false;

  uint32_t Available() const {
    int64_t left = static_cast<int64_t>(content->size()) - position;
    return left > 0 ? static_cast<uint32_t>(left) : 0;
  }
  int32_t Read(uint32_t itemSize, uint32_t itemCount, uint64_t *outBytes) {
    uint64_t wanted = static_cast<uint64_t>(itemSize) * itemCount;
    uint64_t bytes = wanted < Available() ? wanted : Available();
    *outBytes = bytes;
    if (itemSize == 0 || itemCount == 0) return error ? -1 : 0;
    position += static_cast<int64_t>(bytes);
    uint64_t items = bytes / itemSize;
    if (items != 0) return static_cast<int32_t>(items);
    return error ? -1 : 0;
  }
  ResultCode Seek(int32_t offset, int32_t origin, int32_t direction) {
    if (static_cast<uint32_t>(origin) > 2u) return RC_INVALID_ARG;
    if (offset < 0) return RC_SEEK;
    auto distance = static_cast<int32_t>(static_cast<uint32_t>(offset) * static_cast<uint32_t>(direction));
    int64_t base = origin == 0 ? 0 : origin == 1 ? position : static_cast<int64_t>(content->size());
    int64_t target = base + distance;
    if (target < 0) return RC_SEEK;
    position = target;
    return RC_OK;
  }
  // The size, unless the position does not fit the 32-bit result.
  int32_t GetSize() const { return position <= INT32_MAX ? static_cast<int32_t>(content->size()) : 0; }
};

// The URL reader over a content of size bytes. A read copies the smaller of
// the 32-bit product of its arguments and what is left. A seek goes from the
// start, the position or the end by direction +1 or -1, everything else is
// RC_INVALID_ARG; a forward seek stops at the largest position instead of
// wrapping round.
struct ReaderModel {
  uint32_t size = 0;
  uint32_t position = 0;
  ResultCode lastError = RC_OK;

  uint32_t Read(uint32_t itemSize, uint32_t itemCount) {
    if (position >= size) return 0;
    uint32_t wanted = itemSize * itemCount;  // a 32-bit product
    uint32_t left = size - position;
    uint32_t count = wanted < left ? static_cast<uint32_t>(wanted) : left;
    position += count;
    return count;
  }
  ResultCode Seek(uint32_t offset, uint32_t origin, int32_t direction) {
    ResultCode result;
    if (origin > 2 || (direction != 1 && direction != -1)) {
      result = RC_INVALID_ARG;
    } else if (direction == 1) {
      uint64_t base = origin == 0 ? 0 : origin == 1 ? position : size;
      uint64_t target = base + offset;
      position = target > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(target);
      result = RC_OK;
    } else if (origin == 0) {
      result = offset == 0 ? RC_OK : RC_SEEK;
      if (offset == 0) position = 0;
    } else {
      uint32_t base = origin == 1 ? position : size;
      result = offset <= base ? RC_OK : RC_SEEK;
      if (offset <= base) position = base - offset;
    }
    lastError = result;
    return result;
  }
};

// The streams are called directly, or through the IDataStream table of a
// started layer when bit 0 of the flags is set.
bool g_dispatch = false;

struct Reader {
  UrlReader *reader = nullptr;
  DataStream *stream = nullptr;  // the wrapper, through the table
  ReaderModel model;
};

DataClass *StartedLayer() {
  static InterfaceSet set = [] {
    InterfaceSet made;
    memset(&made, 0, sizeof made);
    InstallInfo info = hostlayer_test::MakeInstallInfo();
    if (hostlayer_GetInterfaces(&made, &info) != RC_OK) abort();
    return made;
  }();
  return set.dataHandle;
}

struct File {
  FILE *file = nullptr;
  DataStream *stream = nullptr;

  ResultCode Open(const std::string &path) {
    if (!g_dispatch) return hostlayer_file_Open(nullptr, nullptr, path.c_str(), "rb", &file);
    return hostlayer_datastream_Open(StartedLayer(), nullptr, path.c_str(), "rb", &stream);
  }
  int32_t Read(void *buffer, uint32_t itemSize, uint32_t itemCount) {
    return g_dispatch ? hostlayer_datastream_Read(buffer, itemSize, itemCount, stream)
                      : hostlayer_file_Read(buffer, itemSize, itemCount, file);
  }
  ResultCode Seek(int32_t offset, int32_t origin, int32_t direction) {
    return g_dispatch ? hostlayer_datastream_Seek(stream, offset, origin, direction)
                      : hostlayer_file_Seek(file, offset, origin, direction);
  }
  int32_t GetSize() {
    return g_dispatch ? static_cast<int32_t>(hostlayer_datastream_GetSize(stream))
                      : hostlayer_file_GetSize(file);
  }
  ResultCode Error() { return g_dispatch ? hostlayer_datastream_Error(stream) : hostlayer_file_Error(file); }
  uint32_t Write(const void *bytes, uint32_t itemSize, uint32_t itemCount) {
    return g_dispatch ? hostlayer_datastream_Write(bytes, itemSize, itemCount, stream)
                      : hostlayer_file_Write(bytes, itemSize, itemCount, file);
  }
  ResultCode Close() { return g_dispatch ? hostlayer_datastream_Close(stream) : hostlayer_file_Close(file); }
};

uint32_t UrlRead(Reader *r, void *buffer, uint32_t itemSize, uint32_t itemCount) {
  if (!g_dispatch) return hostlayer_urlstream_Read(buffer, itemSize, itemCount, r->reader);
  return static_cast<uint32_t>(hostlayer_datastream_Read(buffer, itemSize, itemCount, r->stream));
}

ResultCode UrlSeek(Reader *r, uint32_t offset, uint32_t origin, int32_t direction) {
  if (!g_dispatch) return hostlayer_urlstream_Seek(r->reader, offset, origin, direction);
  return hostlayer_datastream_Seek(r->stream, static_cast<int32_t>(offset), static_cast<int32_t>(origin),
                                   direction);
}

uint32_t UrlSize(Reader *r) {
  return g_dispatch ? hostlayer_datastream_GetSize(r->stream) : hostlayer_urlstream_GetSize(r->reader);
}

ResultCode UrlError(Reader *r) {
  return g_dispatch ? hostlayer_datastream_Error(r->stream) : hostlayer_urlstream_Error(r->reader);
}

void UrlClose(Reader *r) {
  if (g_dispatch) {
    hostlayer_datastream_Close(r->stream);
  } else {
    hostlayer_urlstream_Close(r->reader);
  }
  r->reader = nullptr;
  r->stream = nullptr;
}

int OpenReaders(const Reader *readers) {
  return (readers[0].reader != nullptr) + (readers[1].reader != nullptr);
}

void CheckCache(UrlStreamClass *urlClass, const Reader *readers, const std::string &what) {
  UrlContentCache *cache = urlClass->cache;
  int open = OpenReaders(readers);
  FUZZ_CHECK(cache->nodeCount == (open != 0 ? 1 : 0), what);
  FUZZ_CHECK((cache->head == nullptr) == (open == 0), what);
  if (open != 0) FUZZ_CHECK(cache->head->refCount == open && cache->head->next == nullptr, what);
  if (open == 2) FUZZ_CHECK(readers[0].reader->content == readers[1].reader->content, what);
}

void OpenReader(UrlStreamClass *urlClass, const std::string &url, const std::string &content,
                Reader *reader, Reader *other) {
  UrlReader *made = nullptr;
  DataStream *stream = nullptr;
  ResultCode rc;
  if (g_dispatch) {
    rc = hostlayer_datastream_Open(StartedLayer(), nullptr, url.c_str(), "rb", &stream);
    if (rc == RC_OK) {
      FUZZ_CHECK(stream->isUrl == 1, url);
      made = static_cast<UrlReader *>(stream->handle);
    }
  } else {
    rc = hostlayer_urlstream_Open(urlClass, url.c_str(), &made);
  }
  if (content.empty()) {
    // An empty body is no content.
    FUZZ_CHECK(rc == RC_OUT_OF_MEMORY && made == nullptr && stream == nullptr, Quote(content));
    return;
  }
  FUZZ_CHECK(rc == RC_OK && made != nullptr, Quote(content));
  FUZZ_CHECK(made->content->size == content.size() &&
                 memcmp(made->content->bytes, content.data(), content.size()) == 0,
             Quote(content));
  FUZZ_CHECK(strcmp(UrlVStreamGetName(made), url.c_str()) == 0, url);
  if (other->reader != nullptr) FUZZ_CHECK(made->content == other->reader->content, "not shared");
  reader->reader = made;
  reader->stream = stream;
  reader->model = ReaderModel();
  reader->model.size = static_cast<uint32_t>(content.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = hostlayer_fuzz::ScratchPath("content.bin");
  static const std::string url = "file://" + path;
  Input input(data, size);
  g_dispatch = (input.Byte() & 1) != 0;
  uint32_t length = input.Byte();
  length |= static_cast<uint32_t>(input.Byte()) << 8;
  std::string content = input.Bytes(length);
  hostlayer_fuzz::WriteFile(path, reinterpret_cast<const uint8_t *>(content.data()), content.size());

  UrlStreamClass *urlClass = StartedLayer()->urlStreamClass;
  Reader readers[2];
  OpenReader(urlClass, url, content, &readers[0], &readers[1]);
  OpenReader(urlClass, url, content, &readers[1], &readers[0]);
  CheckCache(urlClass, readers, "after the opens");

  File file;
  FUZZ_CHECK(file.Open(path) == RC_OK, path);
  FileModel fileModel{&content};

  std::vector<unsigned char> buffer;
  int step = 0;
  while (!input.Empty()) {
    uint8_t op = input.Byte();
    uint8_t a = input.Byte();
    uint8_t b = input.Byte();
    uint32_t word = input.Word();
    std::string where = "step " + std::to_string(step++) + " op " + std::to_string(op) +
                        " content " + std::to_string(content.size());
    int target = op % 3;  // 0: the file, 1 and 2: a URL reader
    int kind = (op / 3) % 5;

    if (target == 0) {
      switch (kind) {
        case 0: {
          uint32_t itemSize = PickCount(a, word);
          uint32_t itemCount = PickCount(b, word >> 3);
          // fread may fill all that was asked for (the kernel refuses a read
          // into a buffer shorter than the request), so the buffer is the
          // whole request, kept small.
          if (static_cast<uint64_t>(itemSize) * itemCount > 0x10000u) {
            itemSize %= 17;
            itemCount %= 4097;
          }
          uint64_t bytes = 0;
          int64_t before = fileModel.position;
          int32_t expected = fileModel.Read(itemSize, itemCount, &bytes);
          buffer.assign(static_cast<size_t>(itemSize) * itemCount + 1, 0);
          int32_t got = file.Read(buffer.data(), itemSize, itemCount);
          FUZZ_CHECK(got == expected, where + " read " + std::to_string(got) + " expected " +
                                          std::to_string(expected));
          if (bytes != 0)
            FUZZ_CHECK(memcmp(buffer.data(), content.data() + before, bytes) == 0, where);
          break;
        }
        case 1: {
          auto offset = static_cast<int32_t>(PickCount(a, word));
          int32_t origin = static_cast<int32_t>(PickOrigin(b));
          int32_t direction = PickDirection(static_cast<uint8_t>(word >> 24));
          ResultCode expected = fileModel.Seek(offset, origin, direction);
          ResultCode got = file.Seek(offset, origin, direction);
          FUZZ_CHECK(got == expected, where + " seek");
          break;
        }
        case 2:
          FUZZ_CHECK(file.GetSize() == fileModel.GetSize(), where + " size");
          break;
        case 3:
          FUZZ_CHECK(file.Error() == (fileModel.error ? RC_READ : RC_OK), where);
          break;
        default:
          // A read-only stream refuses the write and keeps its error flag.
          FUZZ_CHECK(file.Write("x", 1, 1) == 0, where + " write");
          fileModel.error = true;
          break;
      }
      continue;
    }

    Reader &reader = readers[target - 1];
    Reader &other = readers[2 - target];
    if (reader.reader == nullptr) {
      if (kind == 4) OpenReader(urlClass, url, content, &reader, &other);
      continue;
    }
    ReaderModel &model = reader.model;
    switch (kind) {
      case 0: {
        uint32_t itemSize = PickCount(a, word);
        uint32_t itemCount = PickCount(b, word >> 3);
        uint32_t before = model.position;
        uint32_t expected = model.Read(itemSize, itemCount);
        buffer.assign(expected != 0 ? expected : 1, 0);
        uint32_t got = UrlRead(&reader, buffer.data(), itemSize, itemCount);
        FUZZ_CHECK(got == expected, where + " url read");
        if (expected != 0)
          FUZZ_CHECK(memcmp(buffer.data(), content.data() + before, expected) == 0, where);
        break;
      }
      case 1: {
        uint32_t offset = PickCount(a, word);
        uint32_t origin = PickOrigin(b);
        int32_t direction = PickDirection(static_cast<uint8_t>(word >> 24));
        ResultCode expected = model.Seek(offset, origin, direction);
        ResultCode got = UrlSeek(&reader, offset, origin, direction);
        FUZZ_CHECK(got == expected, where + " url seek");
        FUZZ_CHECK(reader.reader->position == model.position, where + " url position");
        break;
      }
      case 2:
        FUZZ_CHECK(UrlSize(&reader) == model.size, where);
        // The table writes to no URL stream.
        if (g_dispatch)
          FUZZ_CHECK(hostlayer_datastream_Write("x", 1, 1, reader.stream) == RC_NOT_SUPPORTED, where);
        break;
      case 3:
        FUZZ_CHECK(UrlError(&reader) == model.lastError, where);
        break;
      default:
        UrlClose(&reader);
        CheckCache(urlClass, readers, where + " after a close");
        break;
    }
  }

  FUZZ_CHECK(file.Close() == RC_OK, "close");
  for (Reader &reader : readers) UrlClose(&reader);
  CheckCache(urlClass, readers, "after closing every reader");
  return 0;
}
