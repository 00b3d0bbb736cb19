// The command line of the hostlayer program: the start-up options that every
// subcommand shares, the subcommand and its names.
#ifndef HOSTLAYER_TOOLS_OPTIONS_H_
#define HOSTLAYER_TOOLS_OPTIONS_H_

#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

namespace hostlayer_tool {

// Exit statuses of the program, as fsck and git use them; a run that meets
// several ends with the highest.
constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;  // the data or a name has a problem (or check found one)
constexpr int kExitUsage = 2;     // the command line is wrong, or gives nothing to work on
constexpr int kExitFailure = 3;   // the layer or the system failed (memory, output)

enum class Command { kNone, kScan, kHeader, kResolve, kCat, kCheck };

struct Options {
  Command command = Command::kNone;
  std::vector<std::string> dataDirs;       // --data, in order: a scan
  std::optional<std::string> listFile;     // --list
  std::optional<std::string> headerFile;   // --header
  bool checkDuplicates = false;            // --check-duplicates
  bool allowMissing = false;               // --allow-missing: write the cache files anyway
  std::vector<std::string> tuningDirs;     // --tuning, added after start-up
  bool json = false;                       // --json
  bool verbose = false;                    // -v, --verbose: the layer's trace on stderr
  bool help = false;                       // --help, -h
  bool version = false;                    // --version
  std::vector<std::string> names;          // the operands after the subcommand
};

// Reads argv into *options. Options may stand before or after the subcommand
// and among the names; "--" ends the options. On a usage error returns false
// with the reason in *error.
bool ParseArguments(int argc, const char *const *argv, Options *options, std::string *error);

// Checks what the parser cannot see alone: a subcommand is given, it takes
// names or none, --json is one of its options, the cache files are named in
// a way the start-up can use, and scan, header and check have something to
// work on.
bool ValidateOptions(const Options &options, std::string *error);

// The subcommand's name as typed ("scan"), or "hostlayer" for Command::kNone.
const char *CommandName(Command command);

// The help text of a subcommand, or of the program for Command::kNone.
void PrintHelp(Command command, FILE *out);

}  // namespace hostlayer_tool

#endif  // HOSTLAYER_TOOLS_OPTIONS_H_
