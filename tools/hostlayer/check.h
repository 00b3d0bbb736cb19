// hostlayer check: a diagnosis of a data setup that changes nothing. It walks
// the data and tuning directories as the scan does, with the layer's own
// enumeration, broker-id and registry functions, reads the list cache file
// with the layer's reader, streams the header files and the header cache
// file side by side, and reports what would make a start-up or an open
// fail, lose files or drift from the tree.
#ifndef HOSTLAYER_TOOLS_CHECK_H_
#define HOSTLAYER_TOOLS_CHECK_H_

#include <stdio.h>

#include <string>
#include <vector>

#include "options.h"

namespace hostlayer_tool {

struct Problem {
  std::string kind;    // "unreadable-header", ...
  std::string path;    // the file or directory it concerns
  std::string detail;  // what is wrong and what to do
};

// Every problem of the setup that options describe, in the order the walk
// meets them. False (with the reason in *error) when the layer could not be
// started to lend its functions.
bool CheckSetup(const Options &options, std::vector<Problem> *problems, std::string *error);

// Runs check: the problems on out, one a line (kind TAB path TAB detail) or
// as one JSON document, a summary on err. 0 when clean, 1 with problems.
int RunCheck(const Options &options, FILE *out, FILE *err);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_CHECK_H_
