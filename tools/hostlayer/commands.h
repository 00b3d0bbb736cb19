// The subcommands, each run on a started layer.
#ifndef HOSTLAYER_TOOLS_COMMANDS_H_
#define HOSTLAYER_TOOLS_COMMANDS_H_

#include <stdio.h>

#include "layer_session.h"
#include "options.h"

namespace hostlayer_tool {

// Runs options.command, writing its output to out and its error lines and
// summary to err. Returns the exit status.
int RunCommand(const Options &options, LayerSession &session, FILE *out, FILE *err);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_COMMANDS_H_
