/* hostlayer: the platform layer of a data-driven engine.
 *
 * The engine calls hostlayer_GetInterfaces once to receive the service tables
 * (heap, clock, data streams) and handles, calls the functions below by name,
 * and ends with hostlayer_ReleaseInterfaces.
 *
 * Conventions
 *
 * 1. Ownership. The engine owns InterfaceSet, InstallInfo and TuningInfo and
 *    every stream it opened. The layer owns everything those point to. Every
 *    block is allocated through the heap service with the heap handle of the
 *    object that made it, and released the same way. Strings a function hands
 *    out are the caller's unless its comment says they are lent.
 * 2. Null arguments. Functions test only the pointers their comment names;
 *    the rest must be valid. Out-parameters are set to null (or 0) at entry,
 *    except where a comment says otherwise.
 * 3. Result codes. Operations return a ResultCode: RC_OK (0) or a failure
 *    with bit 31 set. Counting operations (read, write, size) return counts.
 *    ADD_ALREADY_PRESENT (2) is returned only by hostlayer_AddFileToFileList.
 *    The values are part of the interface and never change.
 * 4. 32-bit words. The layer targets 32-bit Linux, where every pointer is one
 *    32-bit word and the byte offsets of the boundary records are fixed. On a
 *    64-bit target 32-bit words stay 32-bit and pointers widen.
 * 5. Threads. Every function runs on the engine's calling thread and logs
 *    nothing but the trace channel (7). A recursive scan (a start-up by scan,
 *    hostlayer_FindFiles or hostlayer_RemoveFiles with recursive 1) of a
 *    tree large enough that what is left of it would take the calling
 *    thread a few milliseconds reads directories ahead on reader threads,
 *    at most 7 and no more than the processors left idle (none on a busy
 *    machine), which read whole directories and make their data files'
 *    entries (ids, paths and the FileEntry blocks) through the heap
 *    service: a tree is read at the
 *    device's speed, and the calling thread only links. The registry is
 *    still built on the calling thread, in the same order and with the same
 *    results as without them (short of descriptors, a scan with readers may
 *    get further than one without, never less far). The readers block every
 *    signal and are joined before the call returns: between calls the
 *    layer holds no thread. HOSTLAYER_SCAN_THREADS, read
 *    when a data service is made, sets the number (1 to 32, the calling
 *    thread included); 1 keeps every scan on the calling thread. Scans of a
 *    DataClass the layer did not make use the default.
 *    Engine threads. A start-up (hostlayer_GetInterfaces) and its release
 *    run once each, from one thread, while no other thread uses that set;
 *    other sets may be in use on other threads meanwhile. On a data service
 *    the layer made, any number of threads may at once open streams of the
 *    local kinds of name (broker id, path, audio reference) through
 *    IDataStream, hostlayer_datastream_Open or hostlayer_localstream_Open,
 *    read, seek, size, check and close their streams, and look ids up
 *    (hostlayer_data_GetFullPathName, hostlayer_data_GetEntry), beside
 *    changes of its registry (hostlayer_data_AddTuningData,
 *    hostlayer_data_RemoveTuningData, hostlayer_data_AddBrokeredData,
 *    hostlayer_data_RemoveBrokeredData) on other threads. Each service has
 *    a reader-writer lock of its own: lookups and opens share it, a change
 *    holds it alone, so an open never sees half a change and a change never
 *    frees an entry an open uses (a tuning change reads its directories
 *    before it holds the lock, and changes from several threads run one at
 *    a time); no lock is shared by two services, and a lookup writes
 *    nothing shared. Each audio open reads the copy it made;
 *    ".daf" holds the last one made. A stream belongs to one thread at a
 *    time: to hand it to another, the engine orders the two itself. A
 *    pointer a lookup lends (a path, an entry) stays valid until the next
 *    change of that registry: a thread that may meet a change keeps a copy.
 *    hostlayer_data_FindFileEntry, hostlayer_data_StoreData and
 *    hostlayer_data_RemoveData work on entries the engine holds and take no
 *    lock. The list operations on a list no service holds (and
 *    hostlayer_FreeFiles), the Set functions of the data service, and the
 *    operations on a DataClass the engine made run on one thread at a time.
 *    URL streams of a class made by hostlayer_urlstream_Initialize (every
 *    data service's) may be opened, read and closed from any number of
 *    threads as well: each transfer runs on an easy handle of its own with
 *    the class's settings, never under the cache's lock, and a URL that
 *    several threads open while it downloads is downloaded once, the others
 *    sharing its content or its failure.
 * 6. libcurl comes from the process. The layer calls libcurl for URL streams
 *    but does not name it among its needed libraries, so that the engine
 *    decides which libcurl the process holds and the library needs only the
 *    C library. It is linked with immediate binding: its libcurl functions
 *    must be in the process, with global binding, when it is loaded. An
 *    engine linked with -lhostlayer -lcurl has that. An engine that loads
 *    the layer with dlopen first loads libcurl with
 *    dlopen("libcurl.so.4", RTLD_NOW | RTLD_GLOBAL), or is linked with
 *    -Wl,--no-as-needed -lcurl (a plain -lcurl is dropped where the compiler
 *    passes --as-needed, since the engine calls no libcurl function itself);
 *    otherwise the load fails with "undefined symbol: curl_...".
 *    examples/engine/engine.c does this.
 * 7. Trace channel. Off unless the environment variable HOSTLAYER_TRACE
 *    names a file (or "-" for standard error): the layer then appends one
 *    line for each failure it reports or absorbs, with the function, the
 *    code's name, the path, id or URL involved (without user and password)
 *    and the system's reason; HOSTLAYER_TRACE_OPENS=1 adds a line for each
 *    stream open. Results, codes and the heap are the same with the channel
 *    on or off, and a line that cannot be written is lost without failing
 *    the call.
 * 8. URL settings. hostlayer_urlstream_Initialize (so every start-up) reads
 *    these environment variables once; they hold for every transfer of the
 *    class. A number that is not decimal digits within its range is ignored
 *    (the default holds; for MAX_BYTES every URL open is refused instead)
 *    and named on the trace channel, which also gets the settings in force.
 *    HOSTLAYER_URL_CONNECT_TIMEOUT: seconds to make a connection (name
 *      resolution and TLS handshake included), default 30
 *      (libcurl's own 300 s freezes an engine behind a host that drops
 *      packets); 0 keeps libcurl's.
 *    HOSTLAYER_URL_STALL_TIMEOUT: seconds in which not one byte comes from
 *      the server (headers and 1xx responses count), once the connection is
 *      up, before the transfer fails with RC_SYSTEM, default 60; 0 never. A transfer that keeps delivering, however slowly, is never
 *      cut: without this bound a server that stops answering holds the open
 *      forever.
 *    HOSTLAYER_URL_CA_FILE: a PEM file of trusted CAs for https, in place of
 *      the system's bundle file; HOSTLAYER_URL_CA_PATH: a directory of hashed
 *      CA certificates, in place of the system's directory. Unset, both are
 *      libcurl's system store, as before; a CA file set alone leaves the
 *      system directory in force, a CA directory set alone is trusted alone.
 *      Verification stays on.
 *    HOSTLAYER_URL_PROXY: unset, libcurl obeys http_proxy, https_proxy,
 *      all_proxy and no_proxy as before; empty, no proxy for any URL; else
 *      the proxy (with or without a scheme) of every transfer, no_proxy
 *      notwithstanding.
 *    HOSTLAYER_URL_FOLLOW: the most redirects followed, default 0 (a 3xx
 *      body is the content, as before); followed only to http and https, and
 *      from https only to https (a libcurl before 7.85, which cannot be told
 *      so, follows none), and a response needing more fails with RC_SYSTEM.
 *    HOSTLAYER_URL_MAX_BYTES: a body larger than this (K, M, G: KiB, MiB,
 *      GiB) fails with RC_SYSTEM as soon as its announced size or its
 *      received bytes pass it; default 0, no bound of its own, but the
 *      32-bit size and, in a 32-bit process, the largest block the heap
 *      gives (2147352576) hold the same way.
 *    Requests carry User-Agent: hostlayer/<version>. A file:// URL of no
 *    regular file fails at once. No password of a URL reaches the trace.
 *    Every code below 400 is still a success, an empty body still
 *    RC_OUT_OF_MEMORY, and the cache key is still the exact URL.
 */
#ifndef HOSTLAYER_H
#define HOSTLAYER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(HOSTLAYER_BUILDING) && !defined(__clang__)
/* Each export keeps a body of its own, never folded into an identical one,
 * so that its debug information (what the ABI check reads, and a backtrace)
 * names it. */
#define HOSTLAYER_API __attribute__((visibility("default"), no_icf))
#elif defined(HOSTLAYER_BUILDING)
#define HOSTLAYER_API __attribute__((visibility("default")))
#else
#define HOSTLAYER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes -------------------------------------------------------- */

typedef uint32_t ResultCode;

/* XX(name, value, meaning): the one list of result codes. */
#define HOSTLAYER_RESULT_MAP(XX)                                                        \
  XX(RC_OK, 0x00000000, "success")                                                      \
  XX(RC_FAILED, 0x80000000, "a step of copying an audio reference failed")              \
  XX(RC_NOT_SUPPORTED, 0x80000001, "the operation is not available on this platform")   \
  XX(RC_NULL_HANDLE, 0x80000002, "the URL stream class or its out-parameter is missing") \
  XX(RC_FILE_OPEN, 0x80000003, "a file could not be opened")                            \
  XX(RC_READ, 0x80000004, "reading failed or the data read was malformed")              \
  XX(RC_WRITE, 0x80000005, "writing or flushing failed")                                \
  XX(RC_INVALID_HANDLE, 0x80000006, "a required service handle is null")                \
  XX(RC_INVALID_ARG, 0x80000007, "an argument is missing or out of range")              \
  XX(RC_OUT_OF_MEMORY, 0x8000000A, "memory ran out, or a transfer delivered no body")   \
  XX(RC_NULL_STRING, 0x80000010, "a text conversion was given a null string")           \
  XX(RC_NOT_FOUND, 0x80000014, "no such broker id, entry or directory")                 \
  XX(RC_ID_CONFLICT, 0x80000018, "the broker id is registered under another path")      \
  XX(RC_FILE_CLOSE, 0x80000103, "closing a file failed")                                \
  XX(RC_SEEK, 0x80000104, "a seek failed or would leave the valid range")               \
  XX(RC_FIND_ARG, 0x8000010D, "a directory enumeration was given a bad argument")       \
  XX(RC_SYSTEM, 0x8000010E, "a system or transfer call failed")                         \
  XX(RC_IN_USE, 0x80000112, "data is stored on the last reference of the entry")        \
  XX(RC_URL_INIT, 0x80000113, "the URL stream class could not be created")              \
  XX(RC_VERSION, 0x80000300, "the install information has an unknown format version")  \
  XX(ADD_ALREADY_PRESENT, 0x00000002, "already listed with the same path; count raised")

/* The enumerators are unsigned 32-bit values in C as in C++. C before C23
 * allows only int values; GCC and Clang take the wider values and then give
 * every enumerator the unsigned type, so comparisons with a ResultCode hold. */
#define HOSTLAYER_RC_ENUM_(name, value, meaning) name = value##u,
#ifdef __cplusplus
enum ResultCodeValue : uint32_t { HOSTLAYER_RESULT_MAP(HOSTLAYER_RC_ENUM_) };
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
enum ResultCodeValue { HOSTLAYER_RESULT_MAP(HOSTLAYER_RC_ENUM_) };
#pragma GCC diagnostic pop
#endif
#undef HOSTLAYER_RC_ENUM_

/* The name of a code ("RC_FILE_OPEN") and its meaning, as the list above
 * gives them, or NULL for a value that is no code. Defined here, not
 * exported: an engine prints a code without a copy of the list. C90 has no
 * inline: there GCC and Clang take __inline__, others a static function. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define HOSTLAYER_INLINE_ static inline
#elif defined(__GNUC__)
#define HOSTLAYER_INLINE_ static __inline__
#else
#define HOSTLAYER_INLINE_ static
#endif
#define HOSTLAYER_RC_NAME_(name, value, meaning) \
  case value##u:                                 \
    return #name;
#define HOSTLAYER_RC_MEANING_(name, value, meaning) \
  case value##u:                                    \
    return meaning;
HOSTLAYER_INLINE_ const char *hostlayer_ResultName(ResultCode code) {
  switch (code) {
    HOSTLAYER_RESULT_MAP(HOSTLAYER_RC_NAME_)
    default:
      return NULL;
  }
}
HOSTLAYER_INLINE_ const char *hostlayer_ResultMeaning(ResultCode code) {
  switch (code) {
    HOSTLAYER_RESULT_MAP(HOSTLAYER_RC_MEANING_)
    default:
      return NULL;
  }
}
#undef HOSTLAYER_RC_MEANING_
#undef HOSTLAYER_RC_NAME_
#undef HOSTLAYER_INLINE_

/* ---- Constants ----------------------------------------------------------- */

#define HOSTLAYER_FORMAT_VERSION 0x0200u
#define INSTALL_FLAG_CHECK_DUPLICATES 0x1u
#define LOCK_DUMMY_HANDLE 0x1234abcdu

/* Kind of a directory entry (signed 32-bit). */
typedef int32_t EntryKind;
enum { ENTRY_OTHER = 0, ENTRY_DIRECTORY = 1, ENTRY_HEADER = 2, ENTRY_DATA = 3 };

/* URL scheme kinds reported by UrlIsUrl. */
enum { URL_SCHEME_FILE = 0, URL_SCHEME_NETWORK = 1 };

typedef char PLATFORM_TCHAR;

/* ---- Records and tables -------------------------------------------------- */

typedef struct IHeap IHeap;
typedef struct IClock IClock;
typedef struct IDataStream IDataStream;
typedef struct DataClass DataClass;
typedef struct FileEntry FileEntry;
typedef struct DataStream DataStream;
typedef struct ClockState ClockState;
typedef struct UrlStreamClass UrlStreamClass;
typedef struct UrlContentCache UrlContentCache;
typedef struct UrlCacheNode UrlCacheNode;
typedef struct DataBuffer DataBuffer;
typedef struct UrlReader UrlReader;

/* Filled by hostlayer_GetInterfaces; the caller zero-fills it first. */
typedef struct InterfaceSet {
  uint32_t reserved;                       /* never read or written */
  const char *brokerHeader;                /* lent header text, or null */
  const IHeap *heapInterface;
  void *heapHandle;                        /* null */
  const void *critsecInterface;            /* null: no lock table */
  uint32_t critsecHandle;                  /* 0 */
  const IDataStream *dataStreamInterface;
  const void *dataAuxInterface;            /* null */
  DataClass *dataHandle;
  const void *logInterface;                /* null: no log table */
  uint32_t logHandle;                      /* 0 */
  const IClock *clockInterface;
  ClockState *clockHandle;
} InterfaceSet;

/* How the layer is to be set up; read-only to the layer. */
typedef struct InstallInfo {
  uint16_t fmtVersion;         /* must be HOSTLAYER_FORMAT_VERSION */
  uint16_t pathCount;          /* 0: no scan, read the cache files */
  const char **paths;          /* the data directories */
  uint32_t reserved[4];        /* never read */
  const char *headerFilePath;  /* header cache file, or null */
  const char *listFilePath;    /* list cache file, or null */
  uint32_t flags;              /* INSTALL_FLAG_CHECK_DUPLICATES */
} InstallInfo;

/* Tuning directories for hostlayer_data_AddTuningData / RemoveTuningData. */
typedef struct TuningInfo {
  uint16_t reserved;           /* never read */
  uint16_t pathCount;
  const char **paths;
} TuningInfo;

/* The heap service's table; the handle is passed first and never read. */
struct IHeap {
  void *(*Malloc)(void *heap, uint32_t size);
  void *(*Calloc)(void *heap, uint32_t count, uint32_t size);
  void *(*Realloc)(void *heap, void *block, uint32_t size);
  void (*Free)(void *heap, void *block);
};

/* Elapsed times since start-up, in milliseconds. */
typedef struct RelativeTime {
  int32_t wallMs;
  int32_t userMs;
  int32_t systemMs;
} RelativeTime;

/* The clock's snapshot at start-up. */
typedef struct ClockStart {
  int32_t seconds;
  int32_t microseconds;
  int32_t userTicks;
  int32_t systemTicks;
} ClockStart;

/* The clock handle. */
struct ClockState {
  void *heap;
  ClockStart *start;
};

struct IClock {
  ResultCode (*GetRelativeTime)(ClockState *clock, RelativeTime *out);
};

/* One registered data file. */
struct FileEntry {
  char *fullPath;       /* owned */
  char *brokerId;       /* owned */
  uintptr_t storedData; /* the engine's word; non-zero guards the last reference */
  uint32_t refCount;    /* registrations; 0 for entries read from the list file */
  FileEntry *next;
};

/* The data service object, the interface set's data handle. */
struct DataClass {
  void *heap;
  uint32_t platformInfo;
  char *brokerHeader;            /* owned */
  FileEntry *fileList;           /* owned */
  UrlStreamClass *urlStreamClass; /* owned */
  uint32_t checkDuplicates;
};

/* One open directory enumeration. Its layout is shown, but its fields are
 * the layer's: the engine holds the handle and reads or writes none of them. */
typedef struct FindHandle {
  void *heap;
  const char *dirPath; /* borrowed from the caller of hostlayer_find_Open */
  void *dir;           /* the directory stream (DIR *) */
} FindHandle;

/* One open data stream: a stdio file (isUrl 0) or a URL reader (isUrl 1). */
struct DataStream {
  void *handle;
  uint32_t isUrl;
  void *heap;
};

/* The data stream service's table. */
struct IDataStream {
  ResultCode (*Open)(DataClass *data, void *heap, const char *name, const char *mode,
                     DataStream **outStream);
  ResultCode (*Close)(DataStream *stream);
  int32_t (*Read)(void *buffer, uint32_t itemSize, uint32_t itemCount, DataStream *stream);
  ResultCode (*Seek)(DataStream *stream, int32_t offset, int32_t origin, int32_t direction);
  uint32_t (*GetSize)(DataStream *stream);
  ResultCode (*Error)(DataStream *stream);
  uint32_t (*Write)(const void *buffer, uint32_t itemSize, uint32_t itemCount,
                    DataStream *stream);
};

/* The URL stream class of one data service. */
struct UrlStreamClass {
  void *heap;
  void *curlHandle;        /* the easy handle (CURL *) */
  UrlContentCache *cache;
};

/* The downloaded contents of one URL stream class. This record, UrlCacheNode
 * and DataBuffer show their layout, but their fields are the layer's: the
 * engine reads or writes none of them. */
struct UrlContentCache {
  UrlStreamClass *owner;
  UrlCacheNode *head;      /* newest first */
  int32_t nodeCount;
  uint32_t lock;
};

/* One cached content (the layer's fields, see UrlContentCache). */
struct UrlCacheNode {
  char *url;               /* owned key, compared with strcmp */
  DataBuffer *content;     /* owned */
  int32_t refCount;        /* open readers */
  UrlCacheNode *next;
};

/* One downloaded body (the layer's fields, see UrlContentCache). */
struct DataBuffer {
  unsigned char *bytes;
  uint32_t size;
  char *url;
  void *heap;
};

/* One open URL stream. */
struct UrlReader {
  UrlStreamClass *owner;
  DataBuffer *content;     /* shared with the cache node */
  uint32_t position;
  ResultCode lastError;    /* result of the last seek */
};

/* ---- Start-up ------------------------------------------------------------ */

/* Checks info's version and brings up heap, lock, data, log and clock; on a
 * failure releases what came up. Returns RC_OK, RC_VERSION or the first
 * service's failure. */
HOSTLAYER_API ResultCode hostlayer_GetInterfaces(InterfaceSet *set, const InstallInfo *info);
/* Releases clock, log, data, lock and heap, clearing their handle words.
 * Always RC_OK; a second call is harmless. */
HOSTLAYER_API ResultCode hostlayer_ReleaseInterfaces(InterfaceSet *set);

/* ---- Heap ---------------------------------------------------------------- */

/* Writes IHeap and a null handle into set. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_heap_GetInterface(InterfaceSet *set, const InstallInfo *info);
/* Does nothing. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_heap_ReleaseInterface(void *heap);
/* malloc(size); the caller frees with hostlayer_heap_Free. */
HOSTLAYER_API void *hostlayer_heap_Malloc(void *heap, uint32_t size);
/* calloc(count, size): zero-filled, or null. */
HOSTLAYER_API void *hostlayer_heap_Calloc(void *heap, uint32_t count, uint32_t size);
/* realloc(block, size): null block allocates. */
HOSTLAYER_API void *hostlayer_heap_Realloc(void *heap, void *block, uint32_t size);
/* free(block); null does nothing. */
HOSTLAYER_API void hostlayer_heap_Free(void *heap, void *block);

/* ---- Lock ---------------------------------------------------------------- */

/* Writes no lock table (null, 0) into set. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_critsec_GetInterface(InterfaceSet *set, const InstallInfo *info);
/* Does nothing. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_critsec_ReleaseInterface(uint32_t handle);
/* Stores LOCK_DUMMY_HANDLE in *outLock. RC_INVALID_ARG for a null outLock. */
HOSTLAYER_API ResultCode hostlayer_critsec_ObjOpen(uint32_t first, void *heap, uint32_t *outLock);
/* Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_critsec_ObjClose(uint32_t lock);
/* Never blocks. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_critsec_Enter(uint32_t lock);
/* Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_critsec_Leave(uint32_t lock);

/* ---- Log ----------------------------------------------------------------- */

/* Writes no log table (null, 0) into set. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_log_GetInterface(InterfaceSet *set, const InstallInfo *info);
/* Does nothing. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_log_ReleaseInterface(uint32_t handle);

/* ---- Clock --------------------------------------------------------------- */

/* Takes the start snapshot and writes IClock and the clock handle into set.
 * RC_OK, or RC_OUT_OF_MEMORY with nothing written or left allocated. */
HOSTLAYER_API ResultCode hostlayer_clock_GetInterface(InterfaceSet *set, const InstallInfo *info);
/* Fills *out with the times since start-up. RC_INVALID_HANDLE for a null
 * clock, with *out untouched. */
HOSTLAYER_API ResultCode hostlayer_clock_GetRelativeTime(ClockState *clock, RelativeTime *out);
/* Frees the clock. RC_INVALID_HANDLE for a null clock. */
HOSTLAYER_API ResultCode hostlayer_clock_ReleaseInterface(ClockState *clock);

/* ---- File primitives and text conversion --------------------------------- */

/* Copies source into a new heap string in *out (strlen + 1 bytes); the caller
 * frees it. RC_NULL_STRING (out untouched) or RC_OUT_OF_MEMORY (out null). */
HOSTLAYER_API ResultCode hostlayer_UTF8_to_PLATFORM_TCHAR(PLATFORM_TCHAR **out, const char *source,
                                                          void *heap);
/* The same in the other direction. */
HOSTLAYER_API ResultCode hostlayer_PLATFORM_TCHAR_to_UTF8(char **out, const PLATFORM_TCHAR *source,
                                                          void *heap);
/* fopen(path, mode) into *out (null on failure). RC_OK or RC_FILE_OPEN. */
HOSTLAYER_API ResultCode hostlayer_file_Open(DataClass *data, void *heap, const char *path,
                                             const char *mode, FILE **out);
/* Opens a UTF-8 path with a UTF-8 mode. *out is written only when both
 * conversions succeed. RC_OK, RC_FILE_OPEN, RC_NULL_STRING, RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_file_OpenUTF8(DataClass *data, void *heap, const char *path,
                                                 const char *mode, FILE **out);
/* remove(path). Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_file_DeleteFile(DataClass *data, const char *path);
/* 1 when path names a regular file that can be opened for reading and holds
 * 1 byte to 2 GiB. 0 otherwise, and the path is left alone: a missing or
 * unreadable path, a directory, FIFO, device or socket (never waited on), a
 * file whose size cannot be read as a signed 32-bit value (over 2 GiB).
 * An empty regular file gives 0 and is deleted, but only while the path
 * still names that same file (device and inode): a file put in its place
 * meanwhile is kept, and so is the empty file when heap cannot supply the
 * few bytes the delete needs. */
HOSTLAYER_API int32_t hostlayer_CheckFileExists(DataClass *data, void *heap, const char *path);
/* Whole items read; 0 when nothing was read, -1 when nothing was read and the
 * error flag is set. */
HOSTLAYER_API int32_t hostlayer_file_Read(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                          FILE *stream);
/* Whole items written. */
HOSTLAYER_API uint32_t hostlayer_file_Write(const void *data, uint32_t itemSize, uint32_t itemCount,
                                            FILE *stream);
/* Seeks to offset x direction from origin (0 start, 1 current, 2 end).
 * RC_INVALID_ARG for another origin, RC_SEEK for a negative offset or a
 * failed seek. */
HOSTLAYER_API ResultCode hostlayer_file_Seek(FILE *stream, int32_t offset, int32_t origin,
                                             int32_t direction);
/* The size in bytes. 0 for an empty file, and 0 when the size cannot be
 * found or does not fit in a signed 32-bit value (a file over 2 GiB, a
 * directory). The position is kept, also when the size cannot be found. */
HOSTLAYER_API int32_t hostlayer_file_GetSize(FILE *stream);
/* RC_READ when the error flag is set, else RC_OK. */
HOSTLAYER_API ResultCode hostlayer_file_Error(FILE *stream);
/* RC_WRITE when fflush fails, else RC_OK. */
HOSTLAYER_API ResultCode hostlayer_file_Flush(FILE *stream);
/* RC_FILE_CLOSE when fclose fails, else RC_OK. The stream is gone either way. */
HOSTLAYER_API ResultCode hostlayer_file_Close(FILE *stream);
/* Not offered on this platform: RC_NOT_SUPPORTED. */
HOSTLAYER_API ResultCode hostlayer_file_CreateDirectory(DataClass *data, const char *path);
/* Not offered on this platform: RC_NOT_SUPPORTED, *outIsDirectory unwritten. */
HOSTLAYER_API ResultCode hostlayer_file_IsDirectory(DataClass *data, const char *path,
                                                    int32_t *outIsDirectory);
/* Not offered on this platform: RC_NOT_SUPPORTED. */
HOSTLAYER_API ResultCode hostlayer_file_SetUnbufferedOutput(FILE *stream);

/* ---- Directory enumeration ----------------------------------------------- */

/* Opens path and delivers its first entry: *outName (the caller frees it),
 * *outKind and *outHandle. path is borrowed until hostlayer_find_Close.
 * RC_OK; RC_FIND_ARG for a null or empty path or a null outHandle;
 * RC_NOT_FOUND when path cannot be opened as a directory or holds no entry
 * besides "." and ".."; RC_SYSTEM when the process or the system has run
 * out of file descriptors; RC_OUT_OF_MEMORY when the system or heap cannot
 * supply memory. After any failure but RC_FIND_ARG, which writes nothing,
 * *outHandle and *outName are null. */
HOSTLAYER_API ResultCode hostlayer_find_Open(DataClass *data, void *heap, const char *path,
                                             char **outName, EntryKind *outKind,
                                             FindHandle **outHandle);
/* Delivers the next entry. RC_OK, RC_FIND_ARG, RC_NOT_FOUND at the end,
 * RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_find_Next(FindHandle *handle, char **outName, EntryKind *outKind);
/* Closes and frees the handle. RC_OK, RC_FIND_ARG or RC_SYSTEM. */
HOSTLAYER_API ResultCode hostlayer_find_Close(FindHandle *handle);
/* directory + "/" (unless it ends in a separator) + name, as a new heap
 * string the caller frees, or null. */
HOSTLAYER_API char *hostlayer_CombinePath(void *heap, const char *directory, const char *name);

/* ---- Broker ids ---------------------------------------------------------- */

/* Writes the data file name of brokerId into dst (strlen + 5 bytes; may be
 * brokerId itself). RC_OK; RC_INVALID_ARG for a null pointer. */
HOSTLAYER_API ResultCode hostlayer_data_BuildFilenameFromBrokerId(char *dst, const char *brokerId);
/* Writes the broker id of fileName into dst (strlen + 1 bytes; may be
 * fileName itself). RC_OK; RC_INVALID_ARG for a null pointer. */
HOSTLAYER_API ResultCode hostlayer_data_BuildBrokerIdFromFilename(char *dst, const char *fileName);
/* A lowered copy of text as a new heap string the caller frees; null when
 * text is null or memory runs out. */
HOSTLAYER_API char *hostlayer_CopyToChar(void *heap, const char *text);
/* The lowered broker id of path's last component into *outBrokerId and, when
 * outFullPath is given, a copy of path; the caller frees both. RC_OK, or
 * RC_OUT_OF_MEMORY or RC_INVALID_ARG (a null pointer) with both null. */
HOSTLAYER_API ResultCode hostlayer_BuildBrokerIdFromFullPath(void *heap, const char *path,
                                                             char **outBrokerId, char **outFullPath);

/* ---- File list ----------------------------------------------------------- */

/* Finds the first entry with brokerId from *inOutEntry on; *inOutEntry gets
 * it, or null. RC_OK or RC_NOT_FOUND. */
HOSTLAYER_API ResultCode hostlayer_data_FindFileEntry(const char *brokerId, void *heap,
                                                      FileEntry **inOutEntry);
/* Lends the registered full path of brokerId (valid until the entry goes).
 * RC_OK or RC_NOT_FOUND with *outFullPath null. */
HOSTLAYER_API ResultCode hostlayer_data_GetFullPathName(const char *brokerId, char **outFullPath,
                                                        DataClass *data);
/* Counterpart of hostlayer_data_GetFullPathName; frees nothing. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_data_FreeFullPathName(char *fullPath, DataClass *data);
/* The entry, its lent path and its stored word. RC_OK, or RC_NOT_FOUND with
 * the outputs untouched. */
HOSTLAYER_API ResultCode hostlayer_data_GetEntry(DataClass *data, const char *brokerId,
                                                 FileEntry **outEntry, char **outFullPath,
                                                 uintptr_t *outStoredData);
/* Sets the entry's stored word. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_data_StoreData(FileEntry *entry, uintptr_t value);
/* Clears the entry's stored word. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_data_RemoveData(FileEntry *entry);
/* Registers fullPath under brokerId (heap strings of data's heap), walking
 * from link. RC_OK: the entry owns both. ADD_ALREADY_PRESENT: the count rose
 * and the caller keeps both. RC_ID_CONFLICT, RC_OUT_OF_MEMORY: both freed. */
HOSTLAYER_API ResultCode hostlayer_AddFileToFileList(DataClass *data, char *fullPath, char *brokerId,
                                                     FileEntry **link);
/* Drops one registration of brokerId from link on. RC_OK (also when absent)
 * or RC_IN_USE. */
HOSTLAYER_API ResultCode hostlayer_RemoveFileFromFileList(DataClass *data, const char *brokerId,
                                                          FileEntry **link);
/* Frees headerText (or null) and every entry from list on. */
HOSTLAYER_API void hostlayer_FreeFiles(void *heap, char *headerText, FileEntry *list);

/* ---- Directory scan ------------------------------------------------------ */

/* Registers the data files under paths and appends header texts to
 * *headerSlot (when given; set to null first, a text it held stays the
 * caller's), walking from link; subdirectories only when recursive is 1. A
 * path that cannot be opened as a directory is passed over; a file already
 * registered under the same path has its count raised. The paths are taken
 * in order and the first failure ends the call: what it registered and the
 * header text gathered before stay (the caller frees the text). RC_OK;
 * RC_INVALID_ARG for a pathCount of 0, a null link or a null path;
 * RC_FIND_ARG for an empty path; RC_ID_CONFLICT (duplicate checking on: an
 * id registered under another path); RC_FILE_OPEN for a header file that
 * cannot be opened or is no regular file, RC_READ for one over 2 GiB or
 * read short; RC_SYSTEM when the process or the system has run out of file
 * descriptors or closing a directory failed; RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_FindFiles(DataClass *data, void *heap, uint16_t pathCount,
                                             const char **paths, char **headerSlot, FileEntry **link,
                                             int32_t recursive);
/* Unregisters the data files under paths: for each, one registration of the
 * entry of its id with its path from link on, or of the first entry of its
 * id where none has that path; subdirectories only when recursive is
 * 1. A path that cannot be opened as a directory and an id that is not
 * registered are passed over.
 * The first failure ends the call; what it removed before stays removed.
 * RC_OK; RC_INVALID_ARG for a pathCount of 0, a null link or a null path;
 * RC_FIND_ARG for an empty path; RC_IN_USE for the last registration of an
 * entry with a stored word; RC_SYSTEM when the process or the system has
 * run out of file descriptors or closing a directory failed;
 * RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_RemoveFiles(DataClass *data, void *heap, uint16_t pathCount,
                                               const char **paths, FileEntry **link,
                                               int32_t recursive);

/* ---- Registry cache files ------------------------------------------------ */

/* Writes both cache files, together or not at all. Each path is resolved
 * once (symbolic links followed to the file they lead to, also one not yet
 * there), and everything below goes by the resolved names, so two
 * spellings of one pair are one pair; both leading to one regular file is
 * RC_INVALID_ARG. How each file goes into place is fixed when it is
 * opened: renamed over the old file (which keeps its mode, owner and
 * group; a new one gets 0666 less the umask), or, for a file a rename
 * cannot keep (other hard links, an owner that cannot be given back,
 * mounted onto its path), copied into it. Each is staged and synced under
 * a fixed hidden name beside it (".<name>.pending~"), and room for a copy
 * into place is reserved in its target, so a full file system fails with
 * both old files byte for byte. Then a hidden marker beside the list file
 * (".<name>.commit~", synced with its directory) names every file of the
 * commit and decides it (one that names a file at any other name than its
 * fixed staging name, which no writer makes, decides nothing); after it
 * the store only goes forward: each file renamed or copied into place, synced, its staged name removed, the
 * directories synced, the marker removed last. A rename refused there
 * (EBUSY, EXDEV) copies instead; a failure after the marker (no room for
 * that copy) stops and leaves the marker and the staged names: a start-up
 * from the cache files reads the new pair through them, and the next store,
 * whatever header path it names, finishes that commit before its own. So a
 * kill at any moment leaves the old pair or the new one whole. Outside
 * this: a device or FIFO is written directly (a FIFO only with a reader,
 * else RC_FILE_OPEN at once); a file in a directory that refuses new files
 * is staged in memory and copied in after the marker, where a kill can
 * still cut it. Writers of one pair take turns through a flock on the list
 * file's directory, waiting up to 3 seconds (then RC_FILE_OPEN, traced as
 * another process writing the cache files); where flock is refused (NFS
 * without a lock manager) through a lock file beside the list file
 * (".<name>.lock~", holding the holder's process id, taken over from a
 * holder that died, or once it has stood a second without an id, as a
 * holder cut before writing it leaves it; two processes that find the
 * same dead holder at once may both go on, and a holder is judged among
 * the processes of the machine that looks, so writers on two machines
 * sharing the directory are not kept apart). A start-up never waits for a
 * writer; one that finds a marker it may not read fails with RC_FILE_OPEN.
 * Both paths null: RC_OK and nothing written; one null: RC_INVALID_ARG.
 * RC_WRITE for a failed write or reservation, or for an entry whose line
 * would not read back (nothing is written then); RC_FILE_OPEN for a failed open or a lock
 * not had in time; RC_FILE_CLOSE for a failed flush, sync, rename or
 * close; RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_data_StoreDataFiles(const char *headerText, FileEntry *list,
                                                       DataClass *data, void *heap,
                                                       const char *headerFilePath,
                                                       const char *listFilePath);
/* Reads a list file into a chain linked from *link (which holds null), from
 * path itself: without a look at a commit marker, which a start-up from
 * the cache files takes for the pair. On a
 * failure the entries made so far stay linked for the caller to free.
 * RC_FILE_OPEN when path cannot be opened or is no regular file (a FIFO or
 * device is never waited on); RC_READ for a file over 2 GiB, a short read
 * or a broken line; RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_ParseListFile(DataClass *data, void *heap, const char *path,
                                                 FileEntry **link);
/* The number of entries the first length bytes of text hold. */
HOSTLAYER_API uint32_t hostlayer_list_CountEntries(const char *text, int32_t length);
/* Parses one entry at *cursor into the zeroed entry and moves the cursor on.
 * RC_OK, RC_READ or RC_OUT_OF_MEMORY; on failure entry holds no strings. */
HOSTLAYER_API ResultCode hostlayer_list_GetEntry(void *heap, const char **cursor, FileEntry *entry);
/* Reads a header file into a new heap text in *outHeaderText (the caller
 * frees it; null on failure). RC_FILE_OPEN when path cannot be opened or is
 * no regular file (never waited on); RC_READ for a file over 2 GiB or a
 * short read; RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_GetBinaryBrokerFile(DataClass *data, void *heap, const char *path,
                                                       char **outHeaderText);

/* ---- Data service -------------------------------------------------------- */

/* Creates the data service on set's heap handle, loads the registry (a
 * recursive scan of info's paths, saved to the cache files; without paths,
 * the cache files read back, or an empty registry without a list file) and
 * publishes IDataStream, the data handle and, when set's header word is
 * null, the header text. info's version is not checked here. On a failure
 * everything it made is released and set's data handle is null. RC_OK;
 * RC_OUT_OF_MEMORY; RC_URL_INIT when the URL stream class cannot be made;
 * a scan's codes (hostlayer_FindFiles) and the cache writer's
 * (hostlayer_data_StoreDataFiles); without paths, the list and header
 * readers' (hostlayer_ParseListFile, hostlayer_GetBinaryBrokerFile). */
HOSTLAYER_API ResultCode hostlayer_data_GetInterface(InterfaceSet *set, const InstallInfo *info);
/* Releases the data service. RC_INVALID_HANDLE for null. */
HOSTLAYER_API ResultCode hostlayer_data_ReleaseInterface(DataClass *data);
/* Creates the URL stream class. RC_OK or RC_URL_INIT. */
HOSTLAYER_API ResultCode hostlayer_datastream_Init(DataClass *data, void *heap);
/* Releases the URL stream class. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_datastream_Uninit(DataClass *data);
/* *outValue = platformInfo. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_data_GetPlatformInfo(DataClass *data, uint32_t *outValue);
/* platformInfo = value. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_data_SetPlatformInfo(DataClass *data, uint32_t value);
/* *outValue = the URL stream class. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_data_GetStreamClassData(DataClass *data, UrlStreamClass **outValue);
/* Replaces the URL stream class, releasing nothing. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_data_SetStreamClassData(DataClass *data, UrlStreamClass *value);
/* Registers the files directly inside the tuning directories, at the end of
 * the list (checked against every entry when duplicate checking is on). A
 * directory that cannot be opened is passed over; no pathCount is RC_OK. A
 * failure removes the entries this call added. RC_OK; RC_ID_CONFLICT
 * (duplicate checking on); RC_INVALID_ARG for a null path; RC_FIND_ARG for
 * an empty path; RC_SYSTEM when the process or the system has run out of
 * file descriptors or closing a directory failed; RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_data_AddTuningData(DataClass *data, const TuningInfo *tuning);
/* Unregisters the files directly inside the tuning directories: for each,
 * one registration of the entry of its id with its path (the first entry of
 * the id where none has that path), so that a base file of the same id
 * stays; no pathCount is RC_OK. The first failure ends the
 * call; what it removed before stays removed. RC_OK; RC_IN_USE for the
 * last registration of an entry with a stored word; RC_INVALID_ARG for a
 * null path; RC_FIND_ARG for an empty path; RC_SYSTEM when the process or
 * the system has run out of file descriptors or closing a directory
 * failed; RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_data_RemoveTuningData(DataClass *data, const TuningInfo *tuning);
/* Registers copies of fullPath under brokerId. RC_OK, RC_ID_CONFLICT or
 * RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_data_AddBrokeredData(DataClass *data, const char *fullPath,
                                                        const char *brokerId);
/* Drops one registration of brokerId. RC_OK or RC_IN_USE. */
HOSTLAYER_API ResultCode hostlayer_data_RemoveBrokeredData(DataClass *data, const char *brokerId);

/* ---- Data streams -------------------------------------------------------- */

/* Opens name as a URL (recognised scheme, mode "r...") or a local name;
 * *outStream gets a stream the caller ends with Close, and is null after
 * any failure but a null argument. RC_OK; RC_INVALID_ARG for a null data,
 * name, mode or outStream (nothing written); RC_OUT_OF_MEMORY; for a URL,
 * RC_NULL_HANDLE when data holds no URL stream class and the codes of
 * hostlayer_urlstream_Open; for a local name, the codes of
 * hostlayer_localstream_Open (RC_INVALID_ARG, RC_NOT_FOUND, RC_FILE_OPEN,
 * RC_FAILED, RC_OUT_OF_MEMORY). */
HOSTLAYER_API ResultCode hostlayer_datastream_Open(DataClass *data, void *heap, const char *name,
                                                   const char *mode, DataStream **outStream);
/* Closes and frees the stream. Always RC_OK. */
HOSTLAYER_API ResultCode hostlayer_datastream_Close(DataStream *stream);
/* Items read from a file (-1: nothing read, error flag set), bytes from a URL. */
HOSTLAYER_API int32_t hostlayer_datastream_Read(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                                DataStream *stream);
/* The wrapped seek's result; RC_INVALID_ARG for a null stream. */
HOSTLAYER_API ResultCode hostlayer_datastream_Seek(DataStream *stream, int32_t offset, int32_t origin,
                                                   int32_t direction);
/* The size in bytes, or 0. */
HOSTLAYER_API uint32_t hostlayer_datastream_GetSize(DataStream *stream);
/* The wrapped error report; RC_INVALID_ARG for a null stream. */
HOSTLAYER_API ResultCode hostlayer_datastream_Error(DataStream *stream);
/* Items written to a file; RC_NOT_SUPPORTED for a URL, RC_INVALID_ARG for null. */
HOSTLAYER_API uint32_t hostlayer_datastream_Write(const void *buffer, uint32_t itemSize,
                                                  uint32_t itemCount, DataStream *stream);
/* Opens a broker id, an audio reference or a path; *outFile gets the stream,
 * closed with hostlayer_file_Close, or null. An audio reference's source is
 * copied to ".daf" in the working directory, and the stream reads that copy
 * whatever later replaces ".daf". RC_OK, RC_INVALID_ARG, RC_NOT_FOUND (an
 * unregistered id), RC_FILE_OPEN (a file that cannot be opened), RC_FAILED
 * (an audio source that is no regular file, is over 2 GiB or reads short, or
 * a copy that cannot be written), RC_OUT_OF_MEMORY. */
HOSTLAYER_API ResultCode hostlayer_localstream_Open(DataClass *data, void *heap, const char *name,
                                                    const char *mode, FILE **outFile);

/* ---- URL streams --------------------------------------------------------- */

/* Creates a URL stream class with its transfer handle into *outUrlClass,
 * written only on success; the handle gets the URL settings of the
 * environment (conventions, item 8). RC_NULL_HANDLE, RC_OUT_OF_MEMORY (also
 * for a setting libcurl cannot copy) or RC_SYSTEM (no handle, or an option
 * this libcurl refuses). A setting that is not a number never fails it. */
HOSTLAYER_API ResultCode hostlayer_urlstream_Initialize(void *heap, UrlStreamClass **outUrlClass);
/* Tears the class down with every cached content; null does nothing. */
HOSTLAYER_API void hostlayer_urlstream_Uninitialize(UrlStreamClass *urlClass);
/* Opens a reader on url, downloading it unless cached; *outReader is written
 * only on success. A failed download enters nothing into the cache. RC_OK
 * (any status below 400, also 3xx); RC_NULL_HANDLE for a null urlClass;
 * RC_INVALID_ARG for a null url; RC_OUT_OF_MEMORY, also for a transfer that
 * delivered no body; RC_READ for an HTTP status of 400 or more; RC_SYSTEM
 * when a libcurl call or the transfer failed: no connection within the
 * connect timeout, a stall, a redirect not allowed or one too many, a body
 * over the bound, a file:// path of no regular file, a bound setting that
 * cannot be read. */
HOSTLAYER_API ResultCode hostlayer_urlstream_Open(UrlStreamClass *urlClass, const char *url,
                                                  UrlReader **outReader);
/* Closes the reader and drops its reference; null is ignored. */
HOSTLAYER_API void hostlayer_urlstream_Close(UrlReader *reader);
/* Bytes copied (a partial last item included); 0 at or past the end. */
HOSTLAYER_API uint32_t hostlayer_urlstream_Read(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                                UrlReader *reader);
/* Moves the position; the result is also kept as the reader's last error. */
HOSTLAYER_API ResultCode hostlayer_urlstream_Seek(UrlReader *reader, uint32_t offset, uint32_t origin,
                                                  int32_t direction);
/* The content's size, or 0. */
HOSTLAYER_API uint32_t hostlayer_urlstream_GetSize(UrlReader *reader);
/* The last seek's result; RC_SYSTEM without content. */
HOSTLAYER_API ResultCode hostlayer_urlstream_Error(UrlReader *reader);
/* 1 when name starts with "http://", "ftp://", "https://" or "file://"
 * (case-sensitive), else 0; *outSchemeKind (may be null) gets the kind. */
HOSTLAYER_API int32_t UrlIsUrl(const char *name, int32_t *outSchemeKind);
/* The lent URL of the reader's content, or null. */
HOSTLAYER_API const char *UrlVStreamGetName(UrlReader *reader);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout of the boundary records on the 32-bit target ----------------- */

#if defined(__i386__) && (defined(__cplusplus) || __STDC_VERSION__ >= 201112L)
#if defined(__cplusplus)
#define HOSTLAYER_STATIC_ASSERT_ static_assert
#else
#define HOSTLAYER_STATIC_ASSERT_ _Static_assert
#endif
#define HOSTLAYER_AT_(type, field, offset) \
  HOSTLAYER_STATIC_ASSERT_(offsetof(type, field) == (offset), #type "." #field " at " #offset)
#define HOSTLAYER_SIZE_(type, size) HOSTLAYER_STATIC_ASSERT_(sizeof(type) == (size), #type " size")

HOSTLAYER_SIZE_(InterfaceSet, 52);
HOSTLAYER_AT_(InterfaceSet, reserved, 0);
HOSTLAYER_AT_(InterfaceSet, brokerHeader, 4);
HOSTLAYER_AT_(InterfaceSet, heapInterface, 8);
HOSTLAYER_AT_(InterfaceSet, heapHandle, 12);
HOSTLAYER_AT_(InterfaceSet, critsecInterface, 16);
HOSTLAYER_AT_(InterfaceSet, critsecHandle, 20);
HOSTLAYER_AT_(InterfaceSet, dataStreamInterface, 24);
HOSTLAYER_AT_(InterfaceSet, dataAuxInterface, 28);
HOSTLAYER_AT_(InterfaceSet, dataHandle, 32);
HOSTLAYER_AT_(InterfaceSet, logInterface, 36);
HOSTLAYER_AT_(InterfaceSet, logHandle, 40);
HOSTLAYER_AT_(InterfaceSet, clockInterface, 44);
HOSTLAYER_AT_(InterfaceSet, clockHandle, 48);

HOSTLAYER_SIZE_(InstallInfo, 36);
HOSTLAYER_AT_(InstallInfo, fmtVersion, 0);
HOSTLAYER_AT_(InstallInfo, pathCount, 2);
HOSTLAYER_AT_(InstallInfo, paths, 4);
HOSTLAYER_AT_(InstallInfo, reserved, 8);
HOSTLAYER_AT_(InstallInfo, headerFilePath, 24);
HOSTLAYER_AT_(InstallInfo, listFilePath, 28);
HOSTLAYER_AT_(InstallInfo, flags, 32);

HOSTLAYER_SIZE_(TuningInfo, 8);
HOSTLAYER_AT_(TuningInfo, pathCount, 2);
HOSTLAYER_AT_(TuningInfo, paths, 4);

HOSTLAYER_SIZE_(RelativeTime, 12);
HOSTLAYER_AT_(RelativeTime, wallMs, 0);
HOSTLAYER_AT_(RelativeTime, userMs, 4);
HOSTLAYER_AT_(RelativeTime, systemMs, 8);

/* The function tables, slot by slot: two slots of one type swapped keep
 * every size and would send each engine built before to the other one. */
HOSTLAYER_SIZE_(IHeap, 16);
HOSTLAYER_AT_(IHeap, Malloc, 0);
HOSTLAYER_AT_(IHeap, Calloc, 4);
HOSTLAYER_AT_(IHeap, Realloc, 8);
HOSTLAYER_AT_(IHeap, Free, 12);

HOSTLAYER_SIZE_(IClock, 4);
HOSTLAYER_AT_(IClock, GetRelativeTime, 0);

HOSTLAYER_SIZE_(IDataStream, 28);
HOSTLAYER_AT_(IDataStream, Open, 0);
HOSTLAYER_AT_(IDataStream, Close, 4);
HOSTLAYER_AT_(IDataStream, Read, 8);
HOSTLAYER_AT_(IDataStream, Seek, 12);
HOSTLAYER_AT_(IDataStream, GetSize, 16);
HOSTLAYER_AT_(IDataStream, Error, 20);
HOSTLAYER_AT_(IDataStream, Write, 24);

HOSTLAYER_SIZE_(FileEntry, 20);
HOSTLAYER_AT_(FileEntry, fullPath, 0);
HOSTLAYER_AT_(FileEntry, brokerId, 4);
HOSTLAYER_AT_(FileEntry, storedData, 8);
HOSTLAYER_AT_(FileEntry, refCount, 12);
HOSTLAYER_AT_(FileEntry, next, 16);

HOSTLAYER_SIZE_(DataClass, 24);
HOSTLAYER_AT_(DataClass, heap, 0);
HOSTLAYER_AT_(DataClass, platformInfo, 4);
HOSTLAYER_AT_(DataClass, brokerHeader, 8);
HOSTLAYER_AT_(DataClass, fileList, 12);
HOSTLAYER_AT_(DataClass, urlStreamClass, 16);
HOSTLAYER_AT_(DataClass, checkDuplicates, 20);

HOSTLAYER_SIZE_(DataStream, 12);
HOSTLAYER_AT_(DataStream, handle, 0);
HOSTLAYER_AT_(DataStream, isUrl, 4);
HOSTLAYER_AT_(DataStream, heap, 8);

#undef HOSTLAYER_AT_
#undef HOSTLAYER_SIZE_
#undef HOSTLAYER_STATIC_ASSERT_
#endif /* __i386__ */

#endif /* HOSTLAYER_H */
