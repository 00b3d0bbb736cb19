// hostlayer check over small real trees: each problem it reports, found in a
// tree that has it and named with its file; a clean setup passes.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace tools_test {
namespace {

using hostlayer_test::TempDir;
namespace fs = std::filesystem;

struct Found {
  std::string kind, path, detail;
};

std::vector<Found> Problems(const std::string &out) {
  std::vector<Found> found;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = out.substr(start, end - start);
    size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) {
      found.push_back({"(malformed line)", line, ""});
      continue;
    }
    found.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1),
                     line.substr(tab2 + 1)});
  }
  return found;
}

// Gives the owner every right again, so that the tree can be removed by a
// user that is not root.
void RestorePermissions(const std::string &root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unprivileged user must reach the trees and the working directory.
    chmod(tree_.path().c_str(), 0755);
    chmod(work_.path().c_str(), 0755);
  }
  void TearDown() override { RestorePermissions(tree_.path()); }

  std::string Put(const std::string &name, const std::string &bytes = "x") const {
    std::string path = tree_ / name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string Dir(const std::string &name) const {
    std::string path = tree_ / name;
    fs::create_directories(path);
    return path;
  }
  ToolRun Run(const std::vector<std::string> &args, bool unprivileged = false) const {
    return RunTool(args, work_.path(), "", unprivileged);
  }

  TempDir tree_;
  TempDir work_;
};

// The problems a run must report: kind and path, in order.
using Expected = std::vector<std::pair<std::string, std::string>>;

TEST_F(CheckTest, ReportsEachProblemWithItsFile) {
  struct Case {
    const char *name;
    bool unprivileged;  // for the cases that root's rights would hide
    // Makes the tree and returns the arguments after "check".
    std::function<std::vector<std::string>()> setUp;
    std::function<Expected()> expected;
    std::string detailHas;  // in the first problem's detail
  };
  std::string d, list, header;
  const Case cases[] = {
      {"a data directory that does not exist", false,
       [&] { return std::vector<std::string>{"--data", tree_ / "none"}; },
       [&] { return Expected{{"missing-directory", tree_ / "none"}}; },
       "No such file or directory"},
      {"a data directory that is a file", false,
       [&] { return std::vector<std::string>{"--data", Put("plain.dat")}; },
       [&] { return Expected{{"not-a-directory", tree_ / "plain.dat"}}; },
       "not a directory"},
      {"a tuning directory that does not exist", false,
       [&] { return std::vector<std::string>{"--tuning", tree_ / "none"}; },
       [&] { return Expected{{"missing-directory", tree_ / "none"}}; },
       "--tuning"},
      {"an unreadable data directory", true,
       [&] {
         d = Dir("locked");
         Put("locked/A.dat");
         chmod(d.c_str(), 0);
         return std::vector<std::string>{"--data", d};
       },
       [&] { return Expected{{"unreadable-directory", d}}; },
       "Permission denied"},
      {"an unreadable subdirectory", true,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         Put("data/sub/B.dat");
         chmod((d + "/sub").c_str(), 0);
         return std::vector<std::string>{"--data", d};
       },
       [&] { return Expected{{"unreadable-directory", d + "/sub"}}; },
       "every file under it"},
      {"an unreadable header file", true,
       [&] {
         d = Dir("data");
         chmod(Put("data/broker.hdr", "H").c_str(), 0);
         return std::vector<std::string>{"--data", d};
       },
       [&] { return Expected{{"unreadable-header", d + "/broker.hdr"}}; },
       "Permission denied"},
      {"a name the list file cannot carry", false,
       [&] {
         d = Dir("data");
         Put("data/trail .dat");
         return std::vector<std::string>{"--data", d};
       },
       [&] { return Expected{{"uncacheable-name", d + "/trail .dat"}}; },
       "the broker id ends with a space"},
      {"an id that two paths share", false,
       [&] {
         Put("d1/Voice_A.dat");
         Put("d2/sub/voice_a.DAT");
         return std::vector<std::string>{"--data", tree_ / "d1", "--data", tree_ / "d2"};
       },
       [&] { return Expected{{"duplicate-id", tree_ / "d2/sub/voice_a.DAT"}}; },
       "is also registered for " + tree_ / "d1/Voice_A.dat" + ", which a lookup finds"},
      {"an id that a tuning directory shares", false,
       [&] {
         Put("d1/A.dat");
         Put("t/A.dat");
         return std::vector<std::string>{"--data", tree_ / "d1", "--tuning", tree_ / "t"};
       },
       [&] { return Expected{{"duplicate-id", tree_ / "t/A.dat"}}; },
       "RC_ID_CONFLICT"},
      {"the header cache file inside a data directory", false,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         header = Put("data/cache.hdr", "H");
         list = Put("cache/files.lst", "a\t" + d + "/A.dat\r\n");
         return std::vector<std::string>{"--data", d, "--list", list, "--header", header};
       },
       [&] { return Expected{{"header-cache-in-data", header}}; },
       "grows by a copy of itself"},
      {"the list cache file inside a data directory", false,
       [&] {
         d = Dir("data");
         list = Put("data/files.dat", "files\t" + d + "/files.dat\r\n");
         header = Put("cache/broker.hdr", "");
         return std::vector<std::string>{"--data", d, "--list", list, "--header", header};
       },
       [&] { return Expected{{"list-cache-in-data", list}}; },
       "registered as a data file"},
      {"a FIFO in a data tree", false,
       [&] {
         d = Dir("data");
         mkfifo((d + "/pipe.hdr").c_str(), 0644);
         return std::vector<std::string>{"--data", d};
       },
       [&] { return Expected{{"special-file", d + "/pipe.hdr"}}; },
       "a FIFO"},
      {"a link that loops on itself", false,
       [&] {
         d = Dir("data");
         symlink("self.dat", (d + "/self.dat").c_str());
         return std::vector<std::string>{"--data", d};
       },
       [&] { return Expected{{"link-loop", d + "/self.dat"}}; },
       "Too many levels of symbolic links"},
      {"a link back to a directory above", false,
       [&] {
         d = Dir("data");
         Dir("data/sub");
         symlink("..", (d + "/sub/up").c_str());
         return std::vector<std::string>{"--data", d};
       },
       [&] { return Expected{{"link-loop", d + "/sub/up"}}; },
       "walks it once"},
      {"a cache entry whose file is gone", false,
       [&] {
         list = Put("cache/files.lst", "gone\t" + tree_ / "gone.dat" + "\r\n");
         return std::vector<std::string>{"--list", list};
       },
       [&] { return Expected{{"stale-entry", tree_ / "gone.dat"}}; },
       "id \"gone\""},
      {"a data file the cache lacks", false,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         Put("data/New.dat");
         list = Put("cache/files.lst", "a\t" + d + "/A.dat\r\n");
         header = Put("cache/broker.hdr", "");
         return std::vector<std::string>{"--data", d, "--list", list, "--header", header};
       },
       [&] { return Expected{{"uncached-file", d + "/New.dat"}}; },
       "not in the list cache file"},
      {"a header cache file that differs from the header files", false,
       [&] {
         d = Dir("data");
         Put("data/broker.hdr", "new");
         list = Put("cache/files.lst", "");
         header = Put("cache/broker.hdr", "old text");
         return std::vector<std::string>{"--data", d, "--list", list, "--header", header};
       },
       [&] { return Expected{{"stale-header-cache", header}}; },
       "holds 8 bytes that differ from the 3 bytes"},
      {"a list cache file that does not read back", false,
       [&] {
         list = Put("cache/files.lst", "no-separator\r\n");
         return std::vector<std::string>{"--list", list};
       },
       [&] { return Expected{{"unreadable-cache", list}}; },
       "RC_READ"},
  };
  // The unprivileged user must be able to run the built program; where its
  // directory is closed to that user, the cases that need it are left out.
  const bool canDrop = RunTool({"--version"}, work_.path(), "", true).status == 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged && !canDrop) {
      printf("[   NOTE   ] left out: %s (user 65534 cannot run the built program)\n", c.name);
      continue;
    }
    RestorePermissions(tree_.path());
    for (const auto &entry : fs::directory_iterator(tree_.path())) fs::remove_all(entry.path());
    std::vector<std::string> args = {"check"};
    for (const std::string &arg : c.setUp()) args.push_back(arg);
    ToolRun run = Run(args, c.unprivileged);
    ASSERT_NE(run.status, 127) << "the program could not be run";
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    std::vector<Found> found = Problems(run.out);
    Expected got;
    for (const Found &f : found) got.emplace_back(f.kind, f.path);
    EXPECT_EQ(got, c.expected()) << run.out;
    if (!found.empty()) {
      EXPECT_NE(found[0].detail.find(c.detailHas), std::string::npos) << found[0].detail;
    }
    EXPECT_EQ(run.err, found.size() == 1 ? "1 problem found\n"
                                         : std::to_string(found.size()) + " problems found\n");
  }
}

TEST_F(CheckTest, ADeviceInADataTree) {
  const std::string d = Dir("data");
  const std::string device = d + "/null.dat";
  if (mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "device nodes cannot be made here: " << strerror(errno);
  }
  ToolRun run = Run({"check", "--data", d});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "special-file\t" + device +
                         "\ta character device in a data tree; opening it as a header or data file "
                         "blocks or reads no file: move it out of the data directories\n");
}

TEST_F(CheckTest, ASetupThatAScanJustWroteIsClean) {
  const std::string d = Dir("data");
  Put("data/Voice_A.dat");
  Put("data/sub/Lang_De.dat");
  Put("data/broker.hdr", "[broker]\n");
  Put("data/sub/banks.hdr", "[banks]\n");
  Put("tuning/Tune.dat");
  Dir("cache");
  const std::string list = tree_ / "cache/files.lst", header = tree_ / "cache/broker.hdr";
  ToolRun scan = Run({"scan", "--data", d, "--list", list, "--header", header});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const std::vector<std::string> setup = {"--data", d, "--tuning", tree_ / "tuning",
                                          "--list", list, "--header", header};
  std::vector<std::string> args = {"check"};
  args.insert(args.end(), setup.begin(), setup.end());
  ToolRun check = Run(args, RunTool({"--version"}, work_.path(), "", true).status == 0);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "no problems found\n");
  // Nothing was changed.
  EXPECT_EQ(hostlayer_test::Exists(work_ / ".daf"), false);
  args.push_back("--json");
  ToolRun json = Run(args);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\n  \"problems\": [],\n  \"count\": 0\n}\n");
}

TEST_F(CheckTest, JsonListsTheProblems) {
  const std::string d = Dir("data");
  Put("data/trail .dat");
  ToolRun run = Run({"check", "--json", "--data", d, "--data", tree_ / "none"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("{\n  \"problems\": [\n    {\"kind\": \"uncacheable-name\", \"path\": \"" + d +
                              "/trail .dat\", \"detail\": \"the broker id ends with a space",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("{\"kind\": \"missing-directory\", \"path\": \"" + tree_ / "none" + "\""),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n  ],\n  \"count\": 2\n}\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tools_test
