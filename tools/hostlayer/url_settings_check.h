// The part of hostlayer check that looks at the HOSTLAYER_URL_* settings of
// the environment: a value the layer would ignore, a CA file or directory it
// could not use.
#ifndef HOSTLAYER_TOOLS_URL_SETTINGS_CHECK_H_
#define HOSTLAYER_TOOLS_URL_SETTINGS_CHECK_H_

#include <vector>

#include "check.h"

namespace hostlayer_tool {

// Appends a problem for each URL setting that a start-up could not use.
void CheckUrlSettings(std::vector<Problem> *problems);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_URL_SETTINGS_CHECK_H_
