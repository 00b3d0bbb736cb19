// The names of the result codes, made from the header's list: the one
// lookup that the layer's trace lines and the hostlayer program's error lines
// share. Inline so that the program compiles the same text while the library
// keeps its internals hidden; only the names are kept here, so the library
// holds no meaning text.
#ifndef HOSTLAYER_CORE_RESULT_CODE_NAMES_H_
#define HOSTLAYER_CORE_RESULT_CODE_NAMES_H_

#include <stddef.h>

#include "hostlayer.h"

namespace hostlayer {

struct ResultCodeEntry {
  ResultCode value;
  const char *name;  // "RC_NOT_FOUND"
};

#define HOSTLAYER_RESULT_CODE_NAME_(name, value, meaning) {value##u, #name},
constexpr ResultCodeEntry kResultCodeNames[] = {HOSTLAYER_RESULT_MAP(HOSTLAYER_RESULT_CODE_NAME_)};
#undef HOSTLAYER_RESULT_CODE_NAME_

constexpr size_t kResultCodeCount = sizeof kResultCodeNames / sizeof kResultCodeNames[0];

// The place of code in the header's list (the order of HOSTLAYER_RESULT_MAP),
// or kResultCodeCount for a code not in it.
inline size_t ResultCodeIndex(ResultCode code) {
  size_t at = 0;
  while (at < kResultCodeCount && kResultCodeNames[at].value != code) ++at;
  return at;
}

// "RC_NOT_FOUND", or null for a code not in the list.
inline const char *NameOfResultCode(ResultCode code) {
  size_t at = ResultCodeIndex(code);
  return at < kResultCodeCount ? kResultCodeNames[at].name : nullptr;
}

}  // namespace hostlayer

#endif  // HOSTLAYER_CORE_RESULT_CODE_NAMES_H_
