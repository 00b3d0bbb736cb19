// hostlayer: starts the layer as an engine does and shows its registry, its
// header text and the bytes behind names.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "check.h"
#include "commands.h"
#include "layer_session.h"
#include "options.h"

namespace {

int UsageError(const hostlayer_tool::Options &options, const std::string &reason) {
  fprintf(stderr, "hostlayer: %s\n", reason.c_str());
  if (options.command == hostlayer_tool::Command::kNone) {
    fputs("Try 'hostlayer --help'.\n", stderr);
  } else {
    fprintf(stderr, "Try 'hostlayer %s --help'.\n",
            hostlayer_tool::CommandName(options.command));
  }
  return hostlayer_tool::kExitUsage;
}

// A failed write of standard output (a full disk, a closed pipe) fails the
// run even when every earlier step succeeded.
int FinishOutput(int status) {
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "hostlayer: standard output: %s\n",
            errno != 0 ? strerror(errno) : "write error");
    return hostlayer_tool::kExitFailure;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace hostlayer_tool;
  Options options;
  std::string error;
  if (!ParseArguments(argc, argv, &options, &error)) return UsageError(options, error);
  if (options.help) {
    PrintHelp(options.command, stdout);
    return FinishOutput(kExitOk);
  }
  if (options.version) {
    printf("hostlayer %s\n", HOSTLAYER_TOOL_VERSION);
    return FinishOutput(kExitOk);
  }
  if (!ValidateOptions(options, &error)) return UsageError(options, error);

  if (options.command == Command::kCheck) return FinishOutput(RunCheck(options, stdout, stderr));
  LayerSession session;
  int started = session.Start(options, stdout, stderr);
  if (started != kExitOk) return FinishOutput(started);
  int status = RunCommand(options, session, stdout, stderr);
  session.Release();
  return FinishOutput(status);
}
