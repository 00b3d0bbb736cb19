// Runs the built hostlayer program and captures what it did.
#ifndef HOSTLAYER_TESTS_TOOLS_TOOL_RUNNER_H_
#define HOSTLAYER_TESTS_TOOLS_TOOL_RUNNER_H_

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/read_file.h"

namespace tools_test {

struct ToolRun {
  int status = -1;  // the exit status, or -1 when the program did not exit
  std::string out;
  std::string err;
};

// The user that runs the program where a test needs one without privileges
// (root reads every file whatever its mode).
constexpr uid_t kUnprivileged = 65534;

// Runs the program with args in the directory cwd. Its standard output goes
// to stdoutPath when one is given (and is then not captured). unprivileged
// runs it as user and group 65534 when the test runs as root.
inline ToolRun RunTool(const std::vector<std::string> &args, const std::string &cwd,
                       const std::string &stdoutPath = "", bool unprivileged = false) {
  char pattern[] = "/tmp/hostlayer-tool-run-XXXXXX";
  ToolRun run;
  if (mkdtemp(pattern) == nullptr) return run;
  const std::string capture = pattern;
  const std::string outPath = stdoutPath.empty() ? capture + "/out" : stdoutPath;
  const std::string errPath = capture + "/err";

  std::vector<char *> argv;
  std::string program = HOSTLAYER_TOOL_PATH;
  argv.push_back(program.data());
  std::vector<std::string> words = args;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kUnprivileged) != 0 || setuid(kUnprivileged) != 0)) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  if (child > 0 && waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  }
  if (stdoutPath.empty()) hostlayer_test::ReadWholeFile(outPath, &run.out);
  hostlayer_test::ReadWholeFile(errPath, &run.err);
  std::error_code ignored;
  std::filesystem::remove_all(capture, ignored);
  return run;
}

}  // namespace tools_test

#endif  // HOSTLAYER_TESTS_TOOLS_TOOL_RUNNER_H_
