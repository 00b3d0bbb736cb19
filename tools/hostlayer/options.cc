// The command line: one table of options, one table of subcommands, and a
// single pass over argv that reports the first mistake as text.
#include "options.h"

#include <string.h>

namespace hostlayer_tool {
namespace {

// An option's effect on the options read so far; false with a reason refuses
// the value.
using Apply = bool (*)(Options *options, const char *value, std::string *error);

// One row of the option table. ParseOption finds the row by name, uses takesValue to settle
// whether a value must or must not be there, and only then calls apply, which stores the effect in
// Options.
struct OptionSpec {
  const char *longName;  // without the leading "--"
  char shortName;        // 0 when there is none
  bool takesValue;
  Apply apply;
};

// ParseOption only tells whether a value was given, so "--data=" and "--data ''" both arrive here
// as an empty string and are refused by the row that wants text.
bool NonEmpty(const char *option, const char *value, std::string *error) {
  if (*value != '\0') return true;
  *error = std::string("option '--") + option + "' needs a non-empty value";
  return false;
}

// The slot itself records whether the option was seen, so a second use is refused even with the
// same value, and the first value stays. Emptiness is tested first: "--list=a --list=" reports the
// empty value, not the repetition.
bool SetOnce(const char *option, const char *value, std::optional<std::string> *slot,
             std::string *error) {
  if (!NonEmpty(option, value, error)) return false;
  if (slot->has_value()) {
    *error = std::string("option '--") + option + "' is given twice";
    return false;
  }
  *slot = value;
  return true;
}

// The lambdas capture nothing, which lets them convert to the plain function pointer Apply;
// whatever they change must be reached through the Options pointer. The help text is written
// separately, so a new row here does not show up in it by itself.
const OptionSpec kOptions[] = {
    {"data", 0, true,
     [](Options *o, const char *v, std::string *e) {
       if (!NonEmpty("data", v, e)) return false;
       // Directories gather in command-line order, and one given twice is kept twice.
       o->dataDirs.emplace_back(v);
       return true;
     }},
    {"list", 0, true,
     [](Options *o, const char *v, std::string *e) { return SetOnce("list", v, &o->listFile, e); }},
    {"header", 0, true,
     [](Options *o, const char *v, std::string *e) {
       return SetOnce("header", v, &o->headerFile, e);
     }},
    {"check-duplicates", 0, false,
     [](Options *o, const char *, std::string *) {
       // Setting a flag again changes nothing, so options without a value may be repeated.
       o->checkDuplicates = true;
       return true;
     }},
    {"allow-missing", 0, false,
     [](Options *o, const char *, std::string *) {
       o->allowMissing = true;
       return true;
     }},
    {"tuning", 0, true,
     [](Options *o, const char *v, std::string *e) {
       if (!NonEmpty("tuning", v, e)) return false;
       o->tuningDirs.emplace_back(v);
       return true;
     }},
    {"json", 0, false,
     [](Options *o, const char *, std::string *) {
       o->json = true;
       return true;
     }},
    {"verbose", 'v', false,
     [](Options *o, const char *, std::string *) {
       o->verbose = true;
       return true;
     }},
    {"help", 'h', false,
     [](Options *o, const char *, std::string *) {
       // This only records the request and parsing goes on, so a later mistake wins over the help:
       // "--help bogus" ends as an unknown command.
       o->help = true;
       return true;
     }},
    {"version", 0, false,
     [](Options *o, const char *, std::string *) {
       o->version = true;
       return true;
     }},
};

// One row for each subcommand. The word on the command line is matched with name, ValidateOptions
// enforces takesNames and takesJson, and PrintHelp prints usage and text.
struct CommandSpec {
  const char *name;
  Command command;
  bool takesNames;  // one name or more, else none and a directory or list file to work on
  bool takesJson;
  const char *usage;
  const char *text;
};

// The general help lists the commands in this order. Command::kNone has no row, and that is how
// the lookups below tell that no command was given.
const CommandSpec kCommands[] = {
    {"scan", Command::kScan, false, true, "hostlayer scan [START-UP OPTIONS] [--json]",
     "Starts the layer and prints its registry in list order, one entry a line:\n"
     "the broker id, a TAB, the registered path (kept as the scan made it), a TAB\n"
     "and the reference count.\n"
     "A summary follows on standard error: the number of entries, the bytes of\n"
     "the header text, and the wall-clock and CPU milliseconds of the start-up.\n"
     "With --json the registry and the summary are one JSON object.\n"
     "A directory that cannot be opened is a warning; when cache files are named\n"
     "they are then left as they were and the exit status is 1, unless\n"
     "--allow-missing is given.\n"},
    {"header", Command::kHeader, false, false, "hostlayer header [START-UP OPTIONS]",
     "Starts the layer and prints the broker header text as it stands: the\n"
     "header files of a scan one after the other, or the header cache file.\n"},
    {"resolve", Command::kResolve, true, true,
     "hostlayer resolve [START-UP OPTIONS] [--json] NAME...",
     "Prints how each NAME would be opened for reading, one line a name: the\n"
     "name, a TAB, its kind, a TAB and where it leads:\n"
     "  file-url, network-url  the URL (file://, or http://, https://, ftp://)\n"
     "  broker-id              the registered path (a name without \".\")\n"
     "  audio                  the source, after the first \":\" (a name with\n"
     "                         \".\", \":\" and \"audio/\"), copied to .daf\n"
     "  path                   the name itself, opened unchanged\n"},
    {"cat", Command::kCat, true, false, "hostlayer cat [START-UP OPTIONS] NAME...",
     "Opens each NAME for reading as the engine does and copies its bytes to\n"
     "standard output. Opening an audio reference writes the file .daf in the\n"
     "working directory.\n"},
    {"check", Command::kCheck, false, true, "hostlayer check [START-UP OPTIONS] [--json]",
     "Diagnoses the data setup without changing it: what a start-up or an open\n"
     "would meet (missing, unreadable or unsearchable directories, unreadable\n"
     "data and header files, dangling links, header files over 2 GiB, FIFOs,\n"
     "devices, link loops and paths too long for the system), names the list\n"
     "cache file cannot carry, broker ids that two paths share (with the file\n"
     "a lookup opens and why), cache files inside the data directories, and\n"
     "cache files that are missing, no longer match the data or whose paths\n"
     "resolve only from another directory. One problem a line: its kind, a\n"
     "TAB, the file, a TAB and what is wrong and what to do. Nothing is\n"
     "written. Exit status 0 when clean, 1 with problems, 3 when the check\n"
     "itself failed.\n"},
};

const char kStartUpHelp[] =
    "Start-up options (every command):\n"
    "  --data DIR          scan DIR with its subdirectories (repeatable)\n"
    "  --list FILE         the list cache file: written after a scan, read when\n"
    "                      no --data is given\n"
    "  --header FILE       the header cache file: written after a scan, read\n"
    "                      with --list\n"
    "  --check-duplicates  refuse a broker id that two paths would share\n"
    "  --allow-missing     write the cache files even when a directory could not\n"
    "                      be opened\n"
    "  --tuning DIR        register the data files directly inside DIR after\n"
    "                      start-up (repeatable)\n";

// name is not terminated at length, because "=VALUE" may follow it. Comparing the lengths first
// makes the match exact: "--dat" has length 3 and does not match "data", so abbreviations are
// refused.
const OptionSpec *FindLong(const char *name, size_t length) {
  for (const OptionSpec &entry : kOptions) {
    if (strlen(entry.longName) == length && strncmp(entry.longName, name, length) == 0) return &entry;
  }
  return nullptr;
}

const OptionSpec *FindShort(char name) {
  for (const OptionSpec &entry : kOptions) {
    // Rows without a short form hold 0, which must not count as a letter to match.
    if (entry.shortName != 0 && entry.shortName == name) return &entry;
  }
  return nullptr;
}

// Null means that the command has no row, as with Command::kNone; the callers must test for it.
const CommandSpec *FindCommand(Command command) {
  for (const CommandSpec &entry : kCommands) {
    if (entry.command == command) return &entry;
  }
  return nullptr;
}

// One option word at argv[*index]; a value may be attached ("--data=DIR") or
// be the next word. *index ends on the last word used.
bool ParseOption(int argc, const char *const *argv, int *index, Options *options,
                 std::string *error) {
  // The caller passes only words that start with "-" and have at least one more character, so
  // word[1] is not the terminator and word[2] can be read.
  const char *word = argv[*index];
  const OptionSpec *entry = nullptr;
  const char *attached = nullptr;
  if (word[1] == '-') {
    const char *name = word + 2;
    // The first "=" ends the name and later ones belong to the value: "--data=a=b" gives the name
    // "data", length 4, and the value "a=b".
    const char *equals = strchr(name, '=');
    size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : strlen(name);
    entry = FindLong(name, length);
    if (equals != nullptr) attached = equals + 1;
  } else if (word[2] == '\0') {
    // A short option stands alone in its word. "-vh" or "-v=1" never gets here, leaves entry null
    // and is reported as unknown.
    entry = FindShort(word[1]);
  }
  if (entry == nullptr) {
    *error = std::string("unknown option '") + word + "'";
    return false;
  }
  if (!entry->takesValue) {
    // attached is non-null even for an empty value, so "--json=" is refused as well as "--json=1".
    if (attached != nullptr) {
      *error = std::string("option '--") + entry->longName + "' takes no value";
      return false;
    }
    return entry->apply(options, nullptr, error);
  }
  if (attached == nullptr) {
    // The bound is tested before the index moves, so a trailing "--data" is reported instead of
    // reading past the last argument.
    if (*index + 1 >= argc) {
      *error = std::string("option '--") + entry->longName + "' needs a value";
      return false;
    }
    // The next word is taken whatever it looks like: in "--data --json" the directory is "--json".
    // Advancing the caller's index keeps its loop from parsing the value again as an option or a
    // name.
    attached = argv[++*index];
  }
  return entry->apply(options, attached, error);
}

// The first operand has to be a command and the later ones are names, so "cat cat" opens a name
// "cat". Names are collected for every command here; ValidateOptions refuses them where they do
// not belong.
bool ParseOperand(const char *word, bool *commandSeen, Options *options, std::string *error) {
  if (*commandSeen) {
    options->names.emplace_back(word);
    return true;
  }
  for (const CommandSpec &entry : kCommands) {
    if (strcmp(entry.name, word) == 0) {
      options->command = entry.command;
      *commandSeen = true;
      return true;
    }
  }
  *error = std::string("unknown command '") + word + "'";
  return false;
}

}  // namespace

// On failure the options read before the mistake stay in *options. main uses the command among
// them for its hint: "scan --bad" points to the help of scan, while "--bad scan" stops before the
// command and points to the general help.
bool ParseArguments(int argc, const char *const *argv, Options *options, std::string *error) {
  *options = Options();
  bool optionsEnded = false;
  bool commandSeen = false;
  // The index goes to ParseOption by address, because an option may use up two words.
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    bool ok;
    // Only the first "--" is a separator. After it each word is an operand, so "cat -- -v" opens
    // the name "-v", and a second "--" is a name too.
    if (!optionsEnded && strcmp(word, "--") == 0) {
      optionsEnded = true;
      ok = true;
    } else if (!optionsEnded && word[0] == '-' && word[1] != '\0') {
      // A lone "-" is a name, as elsewhere.
      ok = ParseOption(argc, argv, &i, options, error);
    } else {
      ok = ParseOperand(word, &commandSeen, options, error);
    }
    if (!ok) return false;
  }
  return true;
}

// Checks the options against each other once all are read, since they may come in any order. main
// calls it after handling help and version, which is why those work without a command.
bool ValidateOptions(const Options &options, std::string *error) {
  const CommandSpec *entry = FindCommand(options.command);
  if (entry == nullptr) {
    *error = "no command given";
    return false;
  }
  if (!entry->takesNames && !options.names.empty()) {
    *error = std::string("'") + entry->name + "' takes no names (got '" + options.names[0] + "')";
    return false;
  }
  if (entry->takesNames && options.names.empty()) {
    *error = std::string("'") + entry->name + "' needs at least one name";
    return false;
  }
  // The flag is accepted by the parser for every command, so it is refused here for header and
  // cat, whose rows have no JSON form.
  if (options.json && !entry->takesJson) {
    *error = std::string("'") + entry->name + "' has no --json output";
    return false;
  }
  // The layer counts directories in 16 bits.
  if (options.dataDirs.size() > 0xFFFF || options.tuningDirs.size() > 0xFFFF) {
    *error = "more than 65535 directories";
    return false;
  }
  // A scan writes both cache files or neither; the layer would refuse one
  // alone only after scanning.
  if (!options.dataDirs.empty() && options.listFile.has_value() != options.headerFile.has_value()) {
    *error = "--list and --header go together with --data";
    return false;
  }
  // Without a list file the start-up reads nothing, so a header file alone
  // would be silently ignored.
  if (options.dataDirs.empty() && options.headerFile.has_value() && !options.listFile.has_value()) {
    *error = "--header needs --list when no --data is given";
    return false;
  }
  // Commands that take names are exempt, because a path or URL can be opened without a registry.
  // The header file needs no test here: without a data directory, one given without a list file
  // was refused just above.
  if (!entry->takesNames && options.dataDirs.empty() && options.tuningDirs.empty() &&
      !options.listFile.has_value()) {
    *error = std::string("'") + entry->name + "' has nothing to work on: give --data, --list or --tuning";
    return false;
  }
  return true;
}

const char *CommandName(Command command) {
  const CommandSpec *entry = FindCommand(command);
  // A command without a row yields the program's own name, so the result is never null.
  return entry != nullptr ? entry->name : "hostlayer";
}

void PrintHelp(Command command, FILE *out) {
  const CommandSpec *entry = FindCommand(command);
  if (entry != nullptr) {
    fprintf(out, "usage: %s\n\n%s\n%s", entry->usage, entry->text, kStartUpHelp);
    // The start-up help ends its own last line, so the leading newline here makes the blank line
    // that sets this option apart.
    if (entry->takesJson) fputs("\n  --json              write one JSON document instead\n", out);
    return;
  }
  fputs(
      "usage: hostlayer [OPTIONS] COMMAND [NAME...]\n"
      "\n"
      "Starts the layer as an engine does and shows what it holds.\n"
      "\n"
      "Commands:\n",
      out);
  // The usage lines come from the command table, so a new row appears here without further change;
  // the list of commands with JSON output below is fixed text and must be kept in step with
  // takesJson.
  for (const CommandSpec &each : kCommands) fprintf(out, "  %s\n", each.usage);
  fprintf(out,
          "\n%s\n"
          "Other options:\n"
          "  --json              machine-readable output (scan, resolve, check)\n"
          "  -v, --verbose       show the layer's trace lines on standard error\n"
          "  -h, --help          this help; after a command, that command's help\n"
          "  --version           the program's version\n"
          "\n"
          "Exit status: 0 success, 1 a problem with the data or a name (or problems\n"
          "found by check), 2 a usage error, 3 a failure of the layer or the system.\n",
          kStartUpHelp);
}

}  // namespace hostlayer_tool
