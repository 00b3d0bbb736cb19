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

#include "data/registry_support.h"
#include "support/deep_tree.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace tools_test {
namespace {

using hostlayer_test::TempDir;
namespace fs = std::filesystem;

// Runs the check command on trees made on disk and compares its exit status, its output and its
// closing count with what the planted fault calls for. In the table test the output goes through
// Problems, which cuts it at the tabs into Found records of kind, path and detail. A case first
// plants its fault, the program runs, the records are compared, then the case mends the tree and a
// second run must report nothing. The other tests compare the printed text or JSON directly. The
// fixture keeps the planted tree apart from the program's working directory, so a relative path
// does not resolve by accident.
struct Found {
  std::string kind, path, detail;
};

// Splits the output on newlines, so text after the last newline is dropped and empty output gives
// an empty vector. The line "a\tb\tc\td" gives kind "a", path "b" and detail "c\td", because a
// third tab stays in the detail.
std::vector<Found> Problems(const std::string &out) {
  std::vector<Found> found;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = out.substr(start, end - start);
    // Where the line has no tab, tab1 is npos and tab1 + 1 wraps to 0; the second search then
    // finds nothing either, so the test below catches both cases before substr uses the positions.
    size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) {
      // A line with too few tabs is kept as a record of its own, so the comparison with the
      // expected problems fails and shows the line instead of losing it.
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
  // The root comes first because the iterator opens it on construction; a root without read
  // permission would end the walk before it began.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are passed over because fs::permissions follows them: it would change the target, or
    // fail on a dangling or looping link. A real directory gets its rights here before the
    // increment opens it, which is what lets the walk go down into a directory of mode 0.
    if (!it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

// Gives each test its own tree and working directory, with helpers to plant files and run the
// program. A test may leave locked directories or overlong paths behind, even when an ASSERT ends
// it early; TearDown copes with both.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unprivileged user must reach the trees and the working directory.
    chmod(tree_.path().c_str(), 0755);
    chmod(work_.path().c_str(), 0755);
  }
  void TearDown() override {
    // This must come before the emptying, which cannot list or enter a directory whose owner
    // rights were taken away unless it runs as root.
    RestorePermissions(tree_.path());
    hostlayer_test::EmptyTree(tree_.path());  // paths past PATH_MAX too
  }

  // Writes the file with its missing parent directories and returns its path, ready for chmod or
  // an argument list. An existing file is replaced. The stream is a temporary, closed at the end
  // of its statement, so the bytes are on file before the program runs.
  std::string Put(const std::string &name, const std::string &bytes = "x") const {
    std::string path = tree_ / name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Makes the directory and its parents. One that exists already is no error, so a case may call
  // this before or after Put has made the same directory.
  std::string Dir(const std::string &name) const {
    std::string path = tree_ / name;
    fs::create_directories(path);
    return path;
  }
  // The program runs in work_, not in tree_, so a relative path in a list cache file is looked up
  // from a directory that holds none of the planted files. With unprivileged set, it runs as the
  // user without root's rights.
  ToolRun Run(const std::vector<std::string> &args, bool unprivileged = false) const {
    return RunTool(args, work_.path(), "", unprivileged);
  }

  // Holds the data, tuning and cache directories of a test; the table test empties it between
  // cases.
  TempDir tree_;
  TempDir work_;
};

// The problems a run must report: kind and path, in order.
using Expected = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

// Each planted fault is reported with its file, and following the fix its
// line gives leaves a clean setup.
TEST_F(CheckTest, ReportsEachProblemWithAFixThatClearsIt) {
  // One row of the table. The loop calls setUp, runs the program, calls expected, then calls fix
  // and runs the program again. The order matters because the functions share the strings declared
  // below: expected and fix read paths that setUp stored.
  struct Case {
    const char *name;
    bool unprivileged;  // for the cases that root's rights would hide
    // Makes the tree and returns the arguments after "check".
    std::function<Args()> setUp;
    // A function rather than a value, because the strings it reads are still empty while the table
    // is being built; it is called after setUp and the run.
    std::function<Expected()> expected;
    std::string detailHas;  // in the first problem's detail
    // Does what the detail says and returns the arguments of the check after it.
    std::function<Args()> fix;
  };
  // Captured by reference by the cases and overwritten by a setUp that uses them, so a value left
  // by an earlier case means nothing to a later one.
  std::string d, list, header, deep;
  const std::string cacheList = tree_ / "cache/files.lst", cacheHeader = tree_ / "cache/broker.hdr";
  // A scan that writes the cache files again, as the fixes of stale cache
  // files say.
  auto rescan = [&](const std::string &data, const std::string &l, const std::string &h) {
    // Only the list file's parent is made here. The header file's directory must exist as well,
    // which holds because the callers put both files in the same cache directory.
    fs::create_directories(fs::path(l).parent_path());
    ToolRun scan = Run({"scan", "--data", data, "--list", l, "--header", h});
    EXPECT_EQ(scan.status, 0) << scan.err;
  };
  auto withCache = [&](Args args) {
    // Appends to a by-value copy, so a case gives just its own arguments. Both cache files are
    // named, and the check then compares them with the data directories.
    args.insert(args.end(), {"--list", cacheList, "--header", cacheHeader});
    return args;
  };
  const Case cases[] = {
      {"a data directory that does not exist", false,
       [&] { return Args{"--data", tree_ / "none"}; },
       [&] { return Expected{{"missing-directory", tree_ / "none"}}; },
       "No such file or directory",
       [&] { return Args{"--data", Dir("none")}; }},
      {"a data directory that is a file", false,
       [&] { return Args{"--data", Put("plain.dat")}; },
       [&] { return Expected{{"not-a-directory", tree_ / "plain.dat"}}; },
       "not a directory",
       [&] { return Args{"--data", Dir("holder")}; }},
      {"a tuning directory that does not exist", false,
       [&] { return Args{"--tuning", tree_ / "none"}; },
       [&] { return Expected{{"missing-directory", tree_ / "none"}}; },
       "--tuning",
       [&] { return Args{"--tuning", Dir("none")}; }},
      {"an unreadable data directory", true,
       [&] {
         d = Dir("locked");
         Put("locked/A.dat");
         // The rights go last, since Put could not create a file in a directory of mode 0 without
         // root's rights.
         chmod(d.c_str(), 0);
         return Args{"--data", d};
       },
       [&] { return Expected{{"unreadable-directory", d}}; },
       "Permission denied",
       [&] { chmod(d.c_str(), 0755); return Args{"--data", d}; }},
      {"an unreadable subdirectory", true,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         Put("data/sub/B.dat");
         chmod((d + "/sub").c_str(), 0);
         return Args{"--data", d};
       },
       [&] { return Expected{{"unreadable-directory", d + "/sub"}}; },
       "every file under it",
       [&] { chmod((d + "/sub").c_str(), 0755); return Args{"--data", d}; }},
      {"a directory that may be listed but not searched", true,
       [&] {
         d = Dir("data");
         Put("data/sub/B.dat");
         Put("data/sub/b.hdr", "H");
         // Mode 0644 on a directory lets its names be read but refuses to look up what they refer
         // to. The data file and the header file inside must add no lines of their own: the
         // directory is the one problem expected.
         chmod((d + "/sub").c_str(), 0644);
         return Args{"--data", d};
       },
       [&] { return Expected{{"unsearchable-directory", d + "/sub"}}; },
       "chmod a+x",
       [&] { chmod((d + "/sub").c_str(), 0755); return Args{"--data", d}; }},
      {"an unreadable header file", true,
       [&] {
         d = Dir("data");
         chmod(Put("data/broker.hdr", "H").c_str(), 0);
         return Args{"--data", d};
       },
       [&] { return Expected{{"unreadable-header", d + "/broker.hdr"}}; },
       "Permission denied",
       [&] { chmod((d + "/broker.hdr").c_str(), 0644); return Args{"--data", d}; }},
      {"an unreadable data file", true,
       [&] {
         d = Dir("data");
         chmod(Put("data/A.dat").c_str(), 0);
         return Args{"--data", d};
       },
       [&] { return Expected{{"unreadable-data", d + "/A.dat"}}; },
       "opening its id fails with RC_FILE_OPEN",
       [&] { chmod((d + "/A.dat").c_str(), 0644); return Args{"--data", d}; }},
      {"a header file over 2 GiB", false,
       [&] {
         d = Dir("data");
         // Put makes an empty file first because resize_file needs one that exists. 3ull << 30 is
         // 3221225472, the number the detail must show; a plain int would overflow in the shift.
         // Growing the file writes no data, so it takes hardly any disk space where sparse files
         // are supported.
         fs::resize_file(Put("data/big.hdr", ""), 3ull << 30);
         return Args{"--data", d};
       },
       [&] { return Expected{{"oversized-header", d + "/big.hdr"}}; },
       "holds 3221225472 bytes, over the layer's 2 GiB limit; a start-up by scan fails with RC_READ",
       [&] { fs::resize_file(d + "/big.hdr", 10); return Args{"--data", d}; }},
      {"a dangling link named as a data file", false,
       [&] {
         d = Dir("data");
         symlink("nowhere.dat", (d + "/x.dat").c_str());
         return Args{"--data", d};
       },
       [&] { return Expected{{"dangling-link", d + "/x.dat"}}; },
       "the scan registers it, but opening its id fails",
       [&] { fs::remove(d + "/x.dat"); return Args{"--data", d}; }},
      {"a dangling link that the list cache file registers", false,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         symlink("nowhere.dat", (d + "/x.dat").c_str());
         // The scan succeeds although the link leads nowhere, and writes it into the list. The
         // check is then given the list alone, so the problem must be found through the cache
         // entry.
         rescan(d, cacheList, cacheHeader);
         return Args{"--list", cacheList};
       },
       [&] { return Expected{{"dangling-link", d + "/x.dat"}}; },
       "a symbolic link to nothing: remove the link",
       [&] {
         fs::remove(d + "/x.dat");
         // Removing the link is not enough: the list written before would still name x.dat, so it
         // is written again.
         rescan(d, cacheList, cacheHeader);
         return Args{"--list", cacheList};
       }},
      {"a name the list file cannot carry", false,
       [&] {
         d = Dir("data");
         // The id is the name without its extension, here "trail " with the space at its end.
         Put("data/trail .dat");
         return Args{"--data", d};
       },
       [&] { return Expected{{"uncacheable-name", d + "/trail .dat"}}; },
       "the broker id ends with a space",
       [&] { fs::rename(d + "/trail .dat", d + "/trail.dat"); return Args{"--data", d}; }},
      {"an id that two paths share", false,
       [&] {
         Put("d1/Voice_A.dat");
         // The ids match although case and subdirectory differ, so the id comes from the file name
         // alone, without regard to case. The file under d2 is reported because d2 is the later
         // --data argument.
         Put("d2/sub/voice_a.DAT");
         return Args{"--data", tree_ / "d1", "--data", tree_ / "d2"};
       },
       [&] { return Expected{{"duplicate-id", tree_ / "d2/sub/voice_a.DAT"}}; },
       "is also that of " + tree_ / "d1/Voice_A.dat" + ", which the scan meets first because "
       "its directory comes first among the --data directories; a lookup opens that file, "
       "never " + tree_ / "d2/sub/voice_a.DAT" + ", and a build scanning with "
       "--check-duplicates fails with RC_ID_CONFLICT: rename one of the files",
       [&] {
         fs::rename(tree_ / "d2/sub/voice_a.DAT", tree_ / "d2/sub/voice_b.DAT");
         return Args{"--data", tree_ / "d1", "--data", tree_ / "d2"};
       }},
      {"an id that two files of one directory tree share", false,
       [&] {
         Put("d1/Voice_A.dat");
         Put("d1/sub/voice_a.DAT");
         return Args{"--data", tree_ / "d1"};
       },
       [&] {
         // The one of the two the walk meets second is the one reported.
         const bool topFirst = registry_test::ReaddirOrder(tree_ / "d1")[0] == "Voice_A.dat";
         // The file system decides which of the two entries of d1 is listed first. If Voice_A.dat
         // leads, the file under sub is met second and reported; if sub leads, the file at the top
         // is. A fixed path here would fail on some file systems.
         return Expected{{"duplicate-id", topFirst ? tree_ / "d1/sub/voice_a.DAT"
                                                   : tree_ / "d1/Voice_A.dat"}};
       },
       "which the scan meets first in directory order, the order in which the file system "
       "lists a directory's entries: it differs between file systems",
       [&] {
         fs::rename(tree_ / "d1/sub/voice_a.DAT", tree_ / "d1/sub/voice_b.DAT");
         return Args{"--data", tree_ / "d1"};
       }},
      {"an id that a tuning directory shares", false,
       [&] {
         Put("d1/A.dat");
         Put("t/A.dat");
         return Args{"--data", tree_ / "d1", "--tuning", tree_ / "t"};
       },
       [&] { return Expected{{"duplicate-id", tree_ / "t/A.dat"}}; },
       "because data directories are scanned before tuning directories",
       [&] {
         fs::rename(tree_ / "t/A.dat", tree_ / "t/B.dat");
         return Args{"--data", tree_ / "d1", "--tuning", tree_ / "t"};
       }},
      {"the header cache file inside a data directory", false,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         header = Put("data/cache.hdr", "H");
         // The list already names A.dat, so the place of the header cache file remains the one
         // problem to report.
         list = Put("cache/files.lst", "a\t" + d + "/A.dat\r\n");
         return Args{"--data", d, "--list", list, "--header", header};
       },
       [&] { return Expected{{"header-cache-in-data", header}}; },
       "grows by a copy of itself",
       [&] {
         fs::rename(header, cacheHeader);
         rescan(d, list, cacheHeader);
         return Args{"--data", d, "--list", list, "--header", cacheHeader};
       }},
      {"the list cache file inside a data directory", false,
       [&] {
         d = Dir("data");
         // The list registers itself under the id "files", so it is neither missing from the list
         // nor a stale entry, and its place is the one thing wrong.
         list = Put("data/files.dat", "files\t" + d + "/files.dat\r\n");
         header = Put("cache/broker.hdr", "");
         return Args{"--data", d, "--list", list, "--header", header};
       },
       [&] { return Expected{{"list-cache-in-data", list}}; },
       "registered as a data file",
       [&] {
         // Put made the cache directory when it wrote the header file, so the rename has somewhere
         // to go. The scan after it is needed because the moved list still names its old path.
         fs::rename(list, cacheList);
         rescan(d, cacheList, header);
         return Args{"--data", d, "--list", cacheList, "--header", header};
       }},
      {"a FIFO in a data tree", false,
       [&] {
         d = Dir("data");
         // Opening a FIFO to read blocks until a writer comes, so a program that opened it like a
         // header file would hang here instead of reporting it.
         mkfifo((d + "/pipe.hdr").c_str(), 0644);
         return Args{"--data", d};
       },
       [&] { return Expected{{"special-file", d + "/pipe.hdr"}}; },
       "a FIFO",
       [&] { fs::remove(d + "/pipe.hdr"); return Args{"--data", d}; }},
      {"a link to a FIFO named as a data file", false,
       [&] {
         d = Dir("data");
         // The FIFO lies outside the data directory, so it can be reached through the link alone,
         // and the path reported must be the link's.
         mkfifo((tree_ / "pipe").c_str(), 0644);
         symlink((tree_ / "pipe").c_str(), (d + "/x.dat").c_str());
         return Args{"--data", d};
       },
       [&] { return Expected{{"special-file", d + "/x.dat"}}; },
       "a FIFO",
       [&] { fs::remove(d + "/x.dat"); return Args{"--data", d}; }},
      {"a link that loops on itself", false,
       [&] {
         d = Dir("data");
         symlink("self.dat", (d + "/self.dat").c_str());
         return Args{"--data", d};
       },
       [&] { return Expected{{"link-loop", d + "/self.dat"}}; },
       "Too many levels of symbolic links",
       [&] { fs::remove(d + "/self.dat"); return Args{"--data", d}; }},
      {"a link back to a directory above", false,
       [&] {
         d = Dir("data");
         Dir("data/sub");
         // The target is resolved from the directory that holds the link, so data/sub/up leads
         // back to data, and a walk that followed it without a check would go round again.
         symlink("..", (d + "/sub/up").c_str());
         return Args{"--data", d};
       },
       [&] { return Expected{{"link-loop", d + "/sub/up"}}; },
       "walks it once",
       [&] { fs::remove(d + "/sub/up"); return Args{"--data", d}; }},
      {"a cache entry whose file is gone", false,
       [&] {
         list = Put("cache/files.lst", "gone\t" + tree_ / "gone.dat" + "\r\n");
         return Args{"--list", list};
       },
       [&] { return Expected{{"stale-entry", tree_ / "gone.dat"}}; },
       "id \"gone\"",
       [&] {
         rescan(Dir("data"), list, cacheHeader);
         return Args{"--list", list};
       }},
      {"a cache entry relative to the directory the scan ran in", false,
       [&] {
         d = Dir("cache/data");
         // The file is placed where the entry resolves from the list's own directory,
         // cache/data/A.dat, while nothing of that name exists in the working directory. That
         // makes the entry relative rather than stale.
         Put("cache/data/A.dat");
         list = Put("cache/files.lst", "a\tdata/A.dat\r\n");
         return Args{"--list", list};
       },
       [&] { return Expected{{"relative-entry", "data/A.dat"}}; },
       "it resolves from " + tree_ / "cache" + " (the list cache file's directory) but not from "
       "the working directory",
       [&] {
         rescan(d, list, cacheHeader);
         return Args{"--list", list};
       }},
      {"a data file the cache lacks", false,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         Put("data/New.dat");
         // The list holds A.dat but not New.dat, and the empty header cache file matches a tree
         // without header files, so one problem remains.
         Put("cache/files.lst", "a\t" + d + "/A.dat\r\n");
         Put("cache/broker.hdr", "");
         return withCache({"--data", d});
       },
       [&] { return Expected{{"uncached-file", d + "/New.dat"}}; },
       "not in the list cache file",
       [&] {
         rescan(d, cacheList, cacheHeader);
         return withCache({"--data", d});
       }},
      {"a header cache file that differs from the header files", false,
       [&] {
         d = Dir("data");
         Put("data/broker.hdr", "new");
         Put("cache/files.lst", "");
         // "old text" is 8 bytes and "new" is 3, the two sizes the detail must name. The empty
         // list is right for a tree that has no data file.
         Put("cache/broker.hdr", "old text");
         return withCache({"--data", d});
       },
       [&] { return Expected{{"stale-header-cache", cacheHeader}}; },
       "holds 8 bytes that differ from the 3 bytes",
       [&] {
         rescan(d, cacheList, cacheHeader);
         return withCache({"--data", d});
       }},
      {"a cache file deleted after the scan", false,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         rescan(d, cacheList, cacheHeader);
         fs::remove(cacheHeader);
         return withCache({"--data", d});
       },
       [&] { return Expected{{"unreadable-cache", cacheHeader}}; },
       "(RC_FILE_OPEN, No such file or directory); a start-up from the cache files fails",
       [&] {
         rescan(d, cacheList, cacheHeader);
         return withCache({"--data", d});
       }},
      {"the list cache file deleted after the scan", false,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         rescan(d, cacheList, cacheHeader);
         // A.dat must not be reported as uncached as well: with the list gone, the unreadable
         // cache file is the one problem expected.
         fs::remove(cacheList);
         return withCache({"--data", d});
       },
       [&] { return Expected{{"unreadable-cache", cacheList}}; },
       "(RC_FILE_OPEN, No such file or directory); a start-up from the cache files fails",
       [&] {
         rescan(d, cacheList, cacheHeader);
         return withCache({"--data", d});
       }},
      // The cache's entries under a directory already reported add no line:
      // a scan would refuse to write them again until it is fixed.
      {"an unreadable subdirectory that the list cache file registers", true,
       [&] {
         d = Dir("data");
         Put("data/A.dat");
         Put("data/sub/B.dat");
         rescan(d, cacheList, cacheHeader);
         // The directory is locked after the scan, which had to walk it to register B.dat. The fix
         // restores the mode without another scan, since the cache files still describe the tree.
         chmod((d + "/sub").c_str(), 0);
         return withCache({"--data", d});
       },
       [&] { return Expected{{"unreadable-directory", d + "/sub"}}; },
       "every file under it",
       [&] {
         chmod((d + "/sub").c_str(), 0755);
         return withCache({"--data", d});
       }},
      {"an unsearchable subdirectory that the list cache file registers", true,
       [&] {
         d = Dir("data");
         Put("data/sub/B.dat");
         rescan(d, cacheList, cacheHeader);
         chmod((d + "/sub").c_str(), 0644);
         return withCache({"--data", d});
       },
       [&] { return Expected{{"unsearchable-directory", d + "/sub"}}; },
       "chmod a+x",
       [&] {
         chmod((d + "/sub").c_str(), 0755);
         return withCache({"--data", d});
       }},
      {"a directory whose path is longer than PATH_MAX", false,
       [&] {
         d = Dir("data");
         deep = d;
         std::vector<std::string> names;
         // Each level's f.dat fits; the last directory's path does not.
         while (deep.size() + 201 <= PATH_MAX - 7) {
           // A level adds 201 bytes, the slash and 200 letters. The 7 bytes held back from
           // PATH_MAX are for "/f.dat" and the terminating null, so with a PATH_MAX of 4096 deep
           // reaches at most 4089 and its f.dat path at most 4095.
           names.push_back(std::string(200, 'd'));
           deep += "/" + names.back();
         }
         // The loop stops with deep at 3889 bytes or more, so a slash and 255 letters make at
         // least 4145, past the limit of 4095. This name is not added to deep, which is why the
         // expected path adds it.
         names.push_back(std::string(255, 'e'));
         EXPECT_TRUE(hostlayer_test::MakeChain(d, names, true));
         return Args{"--data", d};
       },
       [&] { return Expected{{"path-too-long", deep + "/" + std::string(255, 'e')}}; },
       "more than the system takes (4095); the scan passes over the directory and every file "
       "under it",
       [&] {
         hostlayer_test::EmptyTree(d);
         return Args{"--data", d};
       }},
      {"a list cache file that does not read back", false,
       [&] {
         // An entry is an id, a tab and a path; without the tab the line cannot be split, and
         // reading the list fails.
         list = Put("cache/files.lst", "no-separator\r\n");
         return Args{"--list", list};
       },
       [&] { return Expected{{"unreadable-cache", list}}; },
       "RC_READ",
       [&] {
         rescan(Dir("data"), list, cacheHeader);
         return Args{"--list", list};
       }},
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
    // Cases reuse names such as data/A.dat and may leave locked directories, so the tree is
    // unlocked and then emptied before the next setUp. This also clears up after a case whose
    // checks failed.
    RestorePermissions(tree_.path());
    hostlayer_test::EmptyTree(tree_.path());
    Args args = {"check"};
    for (const std::string &arg : c.setUp()) args.push_back(arg);
    ToolRun run = Run(args, c.unprivileged);
    // Status 127 would come back for the remaining cases too, so this ends the whole test instead
    // of repeating the failure.
    ASSERT_NE(run.status, 127) << "the program could not be run";
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    std::vector<Found> found = Problems(run.out);
    Expected got;
    for (const Found &f : found) got.emplace_back(f.kind, f.path);
    // Compares the whole list in order, so an extra problem fails the case just as a missing one
    // does.
    EXPECT_EQ(got, c.expected()) << run.out;
    // The EXPECT above does not stop the case, so found may be empty here and found[0] must not be
    // touched.
    if (!found.empty()) {
      EXPECT_NE(found[0].detail.find(c.detailHas), std::string::npos) << found[0].detail;
    }
    EXPECT_EQ(run.err, found.size() == 1 ? "1 problem found\n"
                                         : std::to_string(found.size()) + " problems found\n");

    Args fixed = {"check"};
    // The fix takes effect in this loop's call, before the second run, which is made as the same
    // user as the first so that restored rights are really put to use.
    for (const std::string &arg : c.fix()) fixed.push_back(arg);
    ToolRun after = Run(fixed, c.unprivileged);
    EXPECT_EQ(after.status, 0) << "after the fix:\n" << after.out << after.err;
    EXPECT_EQ(after.out, "");
  }
}

// A header file under the 2 GiB limit is streamed, never held whole: 1.5 GiB
// fits no i386 process twice over.
TEST_F(CheckTest, ABigHeaderFileIsStreamed) {
  const std::string d = Dir("data");
  // 3ull << 29 is 1610612736 bytes, below the limit of 2147483648, so unlike the 3 GiB file of the
  // table this one must pass without a line.
  fs::resize_file(Put("data/big.hdr", ""), 3ull << 29);
  ToolRun run = Run({"check", "--data", d});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(CheckTest, ADeviceInADataTree) {
  const std::string d = Dir("data");
  const std::string device = d + "/null.dat";
  // Making a device node takes a privilege that even root may lack in a container, so a refusal
  // skips the test rather than failing it.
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
  // The scan is run directly here, not through rescan, so the directory for the cache files has to
  // be made first.
  Dir("cache");
  const std::string list = tree_ / "cache/files.lst", header = tree_ / "cache/broker.hdr";
  // The scan is given the data directory but not the tuning one, while the check below gets both:
  // Tune.dat is absent from the list and must still not be reported as uncached.
  ToolRun scan = Run({"scan", "--data", d, "--list", list, "--header", header});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const std::vector<std::string> setup = {"--data", d, "--tuning", tree_ / "tuning",
                                          "--list", list, "--header", header};
  std::vector<std::string> args = {"check"};
  args.insert(args.end(), setup.begin(), setup.end());
  // Checks as the unprivileged user where that user can run the program, so that root's rights do
  // not hide an unreadable file; otherwise it runs as the user of the tests.
  ToolRun check = Run(args, RunTool({"--version"}, work_.path(), "", true).status == 0);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "no problems found\n");
  // Nothing was changed.
  EXPECT_EQ(hostlayer_test::Exists(work_ / ".daf"), false);
  // The same setup again in JSON, where no problems must still give an empty array and a count of
  // 0, not empty output.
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
  // The count is part of the JSON, so the summary line that the text form writes to the error
  // stream must be absent.
  EXPECT_EQ(run.err, "");
  // rfind with position 0 can match only at the very start, so this tests a prefix. It also fixes
  // the order: the problem inside the first --data directory comes before the missing second one.
  EXPECT_EQ(run.out.rfind("{\n  \"problems\": [\n    {\"kind\": \"uncacheable-name\", \"path\": \"" + d +
                              "/trail .dat\", \"detail\": \"the broker id ends with a space",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("{\"kind\": \"missing-directory\", \"path\": \"" + tree_ / "none" + "\""),
            std::string::npos)
      << run.out;
  // The closing text is matched with its line breaks, so the array must end after its last element
  // without a trailing comma, and the count must be 2.
  EXPECT_NE(run.out.find("\n  ],\n  \"count\": 2\n}\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tools_test
