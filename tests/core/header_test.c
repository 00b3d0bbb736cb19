/* The public header in plain C: an engine's start-up and release. */
#include "hostlayer.h"

#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

int main(void) {
  InterfaceSet set;
  InstallInfo info;
  RelativeTime elapsed;
  void *block;
  ResultCode rc;

  memset(&set, 0, sizeof set);
  memset(&info, 0, sizeof info);
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;

  rc = hostlayer_GetInterfaces(&set, &info);
  CHECK(rc == RC_OK);
  CHECK(set.heapInterface != NULL && set.clockInterface != NULL);

  block = set.heapInterface->Malloc(set.heapHandle, 32);
  CHECK(block != NULL);
  set.heapInterface->Free(set.heapHandle, block);

  CHECK(set.clockInterface->GetRelativeTime(set.clockHandle, &elapsed) == RC_OK);
  CHECK(elapsed.wallMs >= 0);

  switch (hostlayer_ReleaseInterfaces(&set)) {
    case RC_OK:
      break;
    default:
      CHECK(!"release failed");
  }
  CHECK(RC_VERSION == 0x80000300u && RC_FAILED > 0x7FFFFFFFu);

  /* Every code has its name and meaning in C too; a value that is no code
   * has neither. */
#define CHECK_NAMED_(name, value, meaning)                          \
  CHECK(hostlayer_ResultName(value##u) != NULL &&                   \
        strcmp(hostlayer_ResultName(value##u), #name) == 0);        \
  CHECK(hostlayer_ResultMeaning(name) != NULL &&                    \
        strcmp(hostlayer_ResultMeaning(name), meaning) == 0);
  HOSTLAYER_RESULT_MAP(CHECK_NAMED_)
#undef CHECK_NAMED_
  CHECK(strcmp(hostlayer_ResultName(0x80000003u), "RC_FILE_OPEN") == 0);
  CHECK(strcmp(hostlayer_ResultMeaning(RC_FILE_OPEN), "a file could not be opened") == 0);
  CHECK(hostlayer_ResultName(1u) == NULL && hostlayer_ResultMeaning(1u) == NULL);
  CHECK(hostlayer_ResultName(0x80000008u) == NULL && hostlayer_ResultName(0xFFFFFFFFu) == NULL);
  CHECK(ENTRY_DATA == 3 && LOCK_DUMMY_HANDLE == 0x1234abcdu);
  return failures == 0 ? 0 : 1;
}
