// Local stream opening, through the stream table of a started layer: broker
// ids, paths, audio references and their copy in the working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "hostlayer.h"
#include "stream_fixture.h"
#include "support/alloc_control.h"
#include "support/child_process.h"
#include "support/file_size_cap.h"
#include "support/mounts.h"
#include "support/privileges.h"

namespace stream_test {
namespace {

using hostlayer_test::FileSizeCap;
using hostlayer_test::LoopImage;
using hostlayer_test::SmallTmpfs;
using hostlayer_test::ReadWholeFile;

DataStream *const kUntouchedStream = reinterpret_cast<DataStream *>(0x5a5a);
FILE *const kUntouchedFile = reinterpret_cast<FILE *>(0x5a5a);

bool IsSymbolicLink(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

using LocalOpen = StartedLayer;

TEST_F(LocalOpen, BrokerIdIsReadSoughtAndSized) {
  const std::string bytes = Pattern(kBaseSize);
  DataStream *stream = nullptr;
  ASSERT_EQ(Open(kBaseId, "rb", &stream), RC_OK);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->isUrl, 0u);
  EXPECT_EQ(table_->GetSize(stream), kBaseSize);

  char block[32] = {};
  EXPECT_EQ(table_->Read(block, 10, 3, stream), 3);
  EXPECT_EQ(std::string(block, 30), bytes.substr(0, 30));

  struct Step {
    int32_t offset, origin, direction;
    size_t expected;  // the position the seek lands on (each read moves one on)
  };
  const Step steps[] = {{100, 0, 1, 100}, {20, 1, 1, 121}, {50, 1, -1, 72}, {10, 2, -1, 290}};
  for (const Step &step : steps) {
    ASSERT_EQ(table_->Seek(stream, step.offset, step.origin, step.direction), RC_OK)
        << step.offset << " " << step.origin << " " << step.direction;
    ASSERT_EQ(table_->Read(block, 1, 1, stream), 1);
    EXPECT_EQ(block[0], bytes[step.expected]) << step.expected;
  }
  // Nine bytes are left: one whole item of seven, then nothing.
  EXPECT_EQ(table_->Read(block, 7, 4, stream), 1);
  EXPECT_EQ(table_->Read(block, 1, 1, stream), 0);
  EXPECT_EQ(table_->Error(stream), RC_OK);
  EXPECT_EQ(table_->GetSize(stream), kBaseSize);
  EXPECT_EQ(table_->Close(stream), RC_OK);
}

// A broker id opens its file whatever the length of its path: paths that are
// copied out of the registry before the open, and longer ones, around the
// copy's size.
TEST_F(LocalOpen, BrokerIdsOpenTheirFilesWhateverTheLengthOfTheirPaths) {
  for (size_t length : {200u, 1022u, 1023u, 1024u, 1025u, 3000u}) {
    // Directories of 200-byte names, then a file name that makes the length.
    std::string path = workDir_ + "/long" + std::to_string(length);
    while (length - path.size() > 250) path += "/" + std::string(199, 'd');
    MakeDirs(path);
    path += "/" + std::string(length - path.size() - 5, 'f') + ".dat";
    ASSERT_EQ(path.size(), length);
    std::string bytes = Pattern(100 + length, static_cast<char>(length));
    WriteFile(path, bytes);
    std::string id = "long/" + std::to_string(length);
    ASSERT_EQ(hostlayer_data_AddBrokeredData(set_.dataHandle, path.c_str(), id.c_str()), RC_OK);
    EXPECT_EQ(OpenAndRead(id, "rb"), bytes) << length;
  }
}

// Under a reading mode the name decides what is opened.
TEST_F(LocalOpen, ReadingModeTellsBrokerIdsFromPaths) {
  WriteFile(workDir_ + "/plain.txt", "plain");
  WriteFile(workDir_ + "/c:x.txt", "colon");
  MakeDirs(workDir_ + "/disk:audio");
  WriteFile(workDir_ + "/disk:audio/a", "no dot");
  MakeDirs(workDir_ + "/voice/en");
  WriteFile(workDir_ + "/voice/en/base", "local file named like the id");

  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {kBaseId, Pattern(kBaseSize)},
      // Ids are compared byte for byte, and the scan registered lower case.
      {"VOICE/EN/BASE", "<rc 0x80000014>"},
      {"Voice/En/Base", "<rc 0x80000014>"},
      {"plain.txt", "plain"},
      {basePath_, Pattern(kBaseSize)},
      // A ":" without "audio/" is part of a path.
      {"c:x.txt", "colon"},
      // Without a "." a name is a broker id, whatever else it holds.
      {"disk:audio/a", "<rc 0x80000014>"},
      {"missing.txt", "<rc 0x80000003>"},
  };
  for (const Case &c : cases) EXPECT_EQ(OpenAndRead(c.name, "rb"), c.expected) << c.name;
}

TEST_F(LocalOpen, UpdateModeOpensABrokerIdReadOnly) {
  const char *modes[] = {"r", "r+", "r+b"};
  for (const char *mode : modes) {
    DataStream *stream = nullptr;
    ASSERT_EQ(Open(kBaseId, mode, &stream), RC_OK) << mode;
    EXPECT_EQ(table_->Write("zz", 1, 2, stream), 0u) << mode;
    EXPECT_EQ(table_->Close(stream), RC_OK);
  }
  EXPECT_EQ(ReadWholeFile(basePath_), Pattern(kBaseSize));
}

TEST_F(LocalOpen, WritingModeOpensEveryNameAsAPath) {
  MakeDirs(workDir_ + "/voice/en");
  MakeDirs(workDir_ + "/disk:audio");
  WriteFile(workDir_ + "/disk:audio/src.pcm", "audio source");
  const std::string names[] = {kBaseId, "disk:audio/src.pcm", "plain.txt"};
  const char *modes[] = {"wb", "w+", "ab"};
  for (const char *mode : modes) {
    for (const std::string &name : names) {
      unlink((workDir_ + "/" + name).c_str());
      DataStream *stream = nullptr;
      ASSERT_EQ(Open(name, mode, &stream), RC_OK) << name << " " << mode;
      EXPECT_EQ(table_->Write("new", 1, 3, stream), 3u) << name << " " << mode;
      EXPECT_EQ(table_->Close(stream), RC_OK);
      EXPECT_EQ(ReadWholeFile(workDir_ + "/" + name), "new") << name << " " << mode;
    }
  }
  EXPECT_EQ(ReadWholeFile(basePath_), Pattern(kBaseSize));
  EXPECT_EQ(ReadWholeFile(workDir_ + "/.daf"), "<missing>");
}

TEST_F(LocalOpen, ArgumentsAreCheckedForEveryKindOfName) {
  FILE *file = kUntouchedFile;
  EXPECT_EQ(hostlayer_localstream_Open(set_.dataHandle, nullptr, "a.txt", "rb", nullptr),
            RC_INVALID_ARG);
  struct Case {
    DataClass *data;
    const char *name;
    const char *mode;
  };
  DataClass *data = set_.dataHandle;
  const Case cases[] = {
      {nullptr, basePath_.c_str(), "rb"}, {nullptr, kBaseId, "rb"},
      {nullptr, basePath_.c_str(), "wb"}, {data, nullptr, "rb"},
      {data, basePath_.c_str(), nullptr},
  };
  for (const Case &c : cases) {
    file = kUntouchedFile;
    EXPECT_EQ(hostlayer_localstream_Open(c.data, nullptr, c.name, c.mode, &file), RC_INVALID_ARG);
    EXPECT_EQ(file, nullptr);
  }
  // Opened directly, the file is the caller's, closed with the file primitive.
  ASSERT_EQ(hostlayer_localstream_Open(data, nullptr, kBaseId, "rb", &file), RC_OK);
  EXPECT_EQ(hostlayer_file_GetSize(file), static_cast<int32_t>(kBaseSize));
  EXPECT_EQ(hostlayer_file_Close(file), RC_OK);
}

// ---- Audio references ------------------------------------------------------

class AudioOpen : public StartedLayer {
 protected:
  // Writes the source under workDir/audio and gives its reference.
  std::string Source(const std::string &file, const std::string &bytes,
                     const std::string &prefix = "disk") {
    MakeDirs(workDir_ + "/audio");
    WriteFile(workDir_ + "/audio/" + file, bytes);
    return prefix + ":audio/" + file;
  }
  std::string Copy() const { return ReadWholeFile(workDir_ + "/.daf"); }
};

TEST_F(AudioOpen, OpensACopyOfTheSourceInTheWorkingDirectory) {
  const std::string bytes = Pattern(5000, 7);
  const std::string name = Source("a.pcm", bytes);
  DataStream *stream = nullptr;
  ASSERT_EQ(Open(name, "rb", &stream), RC_OK);
  EXPECT_EQ(table_->GetSize(stream), 5000u);
  EXPECT_EQ(ReadRest(stream), bytes);
  EXPECT_EQ(table_->Close(stream), RC_OK);
  // The copy stays after the stream; no temporary file does.
  EXPECT_EQ(Copy(), bytes);
  EXPECT_TRUE(TemporaryCopies().empty());

  // The source path is everything after the first ":", later ones included;
  // an absolute path works as well as a relative one.
  MakeDirs(workDir_ + "/x:audio");
  WriteFile(workDir_ + "/x:audio/b.pcm", "second");
  EXPECT_EQ(OpenAndRead("p:x:audio/b.pcm", "rb"), "second");
  EXPECT_EQ(OpenAndRead("p:" + workDir_ + "/audio/a.pcm", "r"), bytes);
}

// A source on another file system (a tmpfs), which copy_file_range refuses
// to copy into the working directory's, is copied whole all the same.
TEST_F(AudioOpen, ASourceOnAnotherFileSystemIsCopiedWhole) {
  char pattern[] = "/dev/shm/hostlayer-audio-XXXXXX";
  if (access("/dev/shm", W_OK) != 0 || mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string dir = pattern, bytes = Pattern(200000, 9);
  MakeDirs(dir + "/audio");
  WriteFile(dir + "/audio/a.pcm", bytes);
  EXPECT_EQ(OpenAndRead("shm:" + dir + "/audio/a.pcm", "rb"), bytes);
  EXPECT_EQ(Copy(), bytes);
  RemoveTree(dir);
}

TEST_F(AudioOpen, PrefixMayHoldThirtyOneBytes) {
  const std::string name31 = Source("a.pcm", "abc", std::string(31, 'p'));
  EXPECT_EQ(OpenAndRead(name31, "rb"), "abc");
  ASSERT_EQ(unlink((workDir_ + "/.daf").c_str()), 0);

  const std::string name32 = std::string(32, 'p') + ":audio/a.pcm";
  DataStream *stream = kUntouchedStream;
  EXPECT_EQ(Open(name32, "rb", &stream), RC_INVALID_ARG);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(Copy(), "<missing>");
}

TEST_F(AudioOpen, EmptySourceGivesAnEmptyCopy) {
  const std::string name = Source("empty.pcm", "");
  WriteFile(workDir_ + "/.daf", "earlier copy");
  DataStream *stream = nullptr;
  ASSERT_EQ(Open(name, "rb", &stream), RC_OK);
  EXPECT_EQ(table_->GetSize(stream), 0u);
  char byte;
  EXPECT_EQ(table_->Read(&byte, 1, 1, stream), 0);
  EXPECT_EQ(table_->Error(stream), RC_OK);
  EXPECT_EQ(table_->Close(stream), RC_OK);
  EXPECT_EQ(Copy(), "");
}

// The second open replaces the copy, but a stream still open on the first one
// reads on in its own bytes.
TEST_F(AudioOpen, LaterOpenLeavesAnOpenStreamItsBytes) {
  const std::string first = Pattern(3000, 1);
  const std::string second = Pattern(1200, 2);
  DataStream *early = nullptr;
  ASSERT_EQ(Open(Source("first.pcm", first), "rb", &early), RC_OK);
  char head[100];
  ASSERT_EQ(table_->Read(head, 1, sizeof head, early), 100);

  DataStream *late = nullptr;
  ASSERT_EQ(Open(Source("second.pcm", second), "rb", &late), RC_OK);
  EXPECT_EQ(Copy(), second);

  EXPECT_EQ(table_->GetSize(early), first.size());
  EXPECT_EQ(std::string(head, sizeof head) + ReadRest(early), first);
  EXPECT_EQ(ReadRest(late), second);
  EXPECT_EQ(table_->Close(early), RC_OK);
  EXPECT_EQ(table_->Close(late), RC_OK);
  EXPECT_TRUE(TemporaryCopies().empty());
}

// A link planted at ".daf" is replaced by the copy, never written through.
TEST_F(AudioOpen, LinkAtTheCopyNameIsReplacedNotFollowed) {
  const std::string victim = root_ + "/victim.txt";
  WriteFile(victim, "must stay");
  const std::string daf = workDir_ + "/.daf";
  ASSERT_EQ(symlink(victim.c_str(), daf.c_str()), 0);
  // A dangling link must not create its target either.
  const std::string absent = root_ + "/absent.txt";

  EXPECT_EQ(OpenAndRead(Source("a.pcm", "copied"), "rb"), "copied");
  EXPECT_EQ(ReadWholeFile(victim), "must stay");
  EXPECT_FALSE(IsSymbolicLink(daf));
  EXPECT_EQ(Copy(), "copied");

  ASSERT_EQ(unlink(daf.c_str()), 0);
  ASSERT_EQ(symlink(absent.c_str(), daf.c_str()), 0);
  EXPECT_EQ(OpenAndRead(Source("b.pcm", "again"), "rb"), "again");
  EXPECT_EQ(ReadWholeFile(absent), "<missing>");
  EXPECT_FALSE(IsSymbolicLink(daf));
}

// What an audio open in a child reports: its code, or kWrongBytes when the
// stream it got did not read the source's bytes.
constexpr uint32_t kWrongBytes = 0xFFFFFFF0u;

// ".daf" keeps what it is across audio opens: a new copy gets 0666 less the
// umask, a regular one keeps its mode, owner and group, and where a rename
// cannot keep the file (other hard links, an owner that cannot be given
// back, a working directory that refuses new files) it is written in place.
TEST_F(AudioOpen, TheCopyKeepsTheIdentityOfDaf) {
  using hostlayer_test::kNobody;
  SKIP_UNLESS_ROOT("to give files away");
  struct Case {
    const char *what;
    mode_t mode;  // of the old ".daf"; 0: none
    uid_t owner;
    bool hardLink;
    bool asNobody;
    bool workDirForNobody;  // the working directory is nobody's own
    mode_t umask;
    mode_t expectedMode;
    uid_t expectedOwner;
    bool sameInode;
  };
  const Case cases[] = {
      {"a new copy under umask 027", 0, 0, false, false, false, 027, 0640, 0, false},
      {"a new copy under umask 022", 0, 0, false, false, false, 022, 0644, 0, false},
      {"mode 0640 kept", 0640, 0, false, false, false, 022, 0640, 0, false},
      {"owner and group kept", 0604, kNobody, false, false, false, 022, 0604, kNobody, false},
      {"another hard link", 0644, 0, true, false, false, 022, 0644, 0, true},
      {"a working directory that refuses new files", 0644, kNobody, false, true, false, 022, 0644,
       kNobody, true},
      {"an owner that cannot be given back", 0666, 0, false, true, true, 022, 0666, 0, true},
  };
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string bytes = Pattern(70000, 5);
  const std::string name = Source("a.pcm", bytes);
  const std::string daf = workDir_ + "/.daf", other = root_ + "/other-link";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(daf.c_str());
    unlink(other.c_str());
    ASSERT_EQ(chown(workDir_.c_str(), c.workDirForNobody ? kNobody : 0, 0), 0);
    ino_t oldInode = 0;
    if (c.mode != 0) {
      WriteFile(daf, "old copy");
      ASSERT_EQ(chown(daf.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chmod(daf.c_str(), c.mode), 0);
      if (c.hardLink) ASSERT_EQ(link(daf.c_str(), other.c_str()), 0);
      struct stat info;
      ASSERT_EQ(stat(daf.c_str(), &info), 0);
      oldInode = info.st_ino;
    }
    mode_t saved = umask(c.umask);
    uint32_t rc = hostlayer_test::InChild(
        [&]() -> uint32_t {
          DataStream *stream = nullptr;
          ResultCode opened = Open(name, "rb", &stream);
          if (opened != RC_OK) return opened;
          bool same = ReadRest(stream) == bytes;
          table_->Close(stream);
          return same ? RC_OK : kWrongBytes;
        },
        c.asNobody);
    umask(saved);
    ASSERT_EQ(rc, RC_OK) << std::hex << rc;
    EXPECT_EQ(Copy(), bytes);
    if (c.hardLink) EXPECT_EQ(ReadWholeFile(other), bytes) << "the other link was cut";
    struct stat info;
    ASSERT_EQ(lstat(daf.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expectedMode);
    EXPECT_EQ(info.st_uid, c.expectedOwner);
    EXPECT_EQ(info.st_gid, c.expectedOwner);
    if (c.mode != 0) EXPECT_EQ(info.st_ino == oldInode, c.sameInode);
    EXPECT_TRUE(TemporaryCopies().empty());
  }
  ASSERT_EQ(chown(workDir_.c_str(), 0, 0), 0);
}

// Two engine processes in one working directory open audio references at
// the same time: each stream reads its own source's bytes, never the copy
// the other process put at ".daf" in between.
TEST_F(AudioOpen, TwoProcessesInOneWorkingDirectoryEachReadTheirOwnCopy) {
  constexpr int kOpens = 2000;
  const std::string first = Pattern(3000, 1), second = Pattern(3000, 2);
  const std::string firstName = Source("first.pcm", first), secondName = Source("second.pcm", second);
  auto openMany = [&](const std::string &name, const std::string &bytes) -> uint32_t {
    uint32_t wrong = 0;
    for (int i = 0; i < kOpens; ++i) {
      DataStream *stream = nullptr;
      if (Open(name, "rb", &stream) != RC_OK) return kWrongBytes;
      if (ReadRest(stream) != bytes) ++wrong;
      table_->Close(stream);
    }
    return wrong;
  };
  uint32_t otherWrong = 0;
  std::thread other([&] {
    otherWrong = hostlayer_test::InChild([&] { return openMany(secondName, second); });
  });
  uint32_t wrong = openMany(firstName, first);
  other.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(otherWrong, 0u);
  EXPECT_TRUE(TemporaryCopies().empty());
}

// Each failing step of the copy gives RC_FAILED, removes the temporary file
// and leaves the previous copy whole.
TEST_F(AudioOpen, FailedCopyStepLeavesThePreviousCopyWhole) {
  const std::string previous = "previous copy";
  struct Case {
    const char *what;
    std::string name;
    size_t writeCap;  // 0: no cap
  };
  MakeDirs(workDir_ + "/audio");
  // A /sys file reports 4096 bytes and holds a few: a real short read. A
  // build chroot may have no /sys; the test then says the case was left out.
  const char *sysFile = "/sys/devices/system/cpu/online";
  struct stat sysInfo;
  const bool haveSys = stat(sysFile, &sysInfo) == 0 && access(sysFile, R_OK) == 0 &&
                       ReadWholeFile(sysFile).size() < static_cast<size_t>(sysInfo.st_size) &&
                       symlink(sysFile, (workDir_ + "/audio/short.lnk").c_str()) == 0;
  const Case cases[] = {
      {"short read", "d:audio/short.lnk", 0},
      // Smaller than the stdio buffer: the write is taken, the close fails.
      {"failed close", Source("mid.pcm", Pattern(3000)), 1024},
      // Larger than the buffer: the write itself comes up short.
      {"short write", Source("big.pcm", Pattern(20000)), 1024},
  };
  for (const Case &c : cases) {
    if (!haveSys && strcmp(c.what, "short read") == 0) continue;
    WriteFile(workDir_ + "/.daf", previous);
    long before = hostlayer_test::LiveBlocks();
    DataStream *stream = kUntouchedStream;
    ResultCode rc;
    {
      FileSizeCap cap(c.writeCap != 0 ? c.writeCap : RLIM_INFINITY);
      ASSERT_TRUE(c.writeCap == 0 || cap.active()) << c.what;
      rc = Open(c.name, "rb", &stream);
    }
    EXPECT_EQ(rc, RC_FAILED) << c.what;
    EXPECT_EQ(stream, nullptr) << c.what;
    EXPECT_EQ(hostlayer_test::LiveBlocks(), before) << c.what;
    EXPECT_TRUE(TemporaryCopies().empty()) << c.what;
    EXPECT_EQ(Copy(), previous) << c.what;
  }

  // The copy cannot be put in place over a directory.
  ASSERT_EQ(unlink((workDir_ + "/.daf").c_str()), 0);
  MakeDirs(workDir_ + "/.daf/inside");
  DataStream *stream = kUntouchedStream;
  EXPECT_EQ(Open(Source("a.pcm", "abc"), "rb", &stream), RC_FAILED);
  EXPECT_EQ(stream, nullptr);
  EXPECT_TRUE(TemporaryCopies().empty());
  if (!haveSys) GTEST_SKIP() << "the short-read case was left out: no system file reads short here (no /sys)";
}

// Free blocks of the file system holding path, in bytes.
unsigned long long FreeBytes(const std::string &path) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) return 0;
  return static_cast<unsigned long long>(info.f_bfree) * info.f_frsize;
}

// A working directory without room for the copy: the open fails with
// RC_FAILED, the previous copy stays whole, no staging file is left, and
// the room the copy took is free again. ext4 is asked to reserve room for
// the whole copy first, and refuses; tmpfs is asked for no reserve.
TEST_F(AudioOpen, NoRoomForTheCopyFailsAndGivesTheRoomBack) {
  // Beside the working directory, not in it: the small file system is
  // mounted over it.
  MakeDirs(root_ + "/sources/audio");
  const std::string source = root_ + "/sources/audio/big.pcm";
  WriteFile(source, Pattern(8 << 20, 4));
  std::string unmountable;
  auto noRoom = [&](bool mounted, const char *type) {
    SCOPED_TRACE(type);
    // Entered again: the working directory was the one under the mount.
    ASSERT_EQ(chdir(workDir_.c_str()), 0);
    if (!mounted) {
      unmountable += std::string(" ") + type;
      return;
    }
    WriteFile(workDir_ + "/.daf", "previous copy");
    const unsigned long long before = FreeBytes(workDir_);
    ASSERT_LT(before, 8u << 20);
    DataStream *stream = kUntouchedStream;
    EXPECT_EQ(Open("disk:" + source, "rb", &stream), RC_FAILED);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(Copy(), "previous copy");
    EXPECT_TRUE(TemporaryCopies().empty());
    EXPECT_EQ(FreeBytes(workDir_), before);
  };
  {
    ASSERT_EQ(chdir(root_.c_str()), 0);
    // Without a journal, so that freed blocks count as free at once.
    LoopImage ext4(root_ + "/image", workDir_, "4M", "mkfs.ext4 -q -F -O ^has_journal");
    noRoom(ext4.mounted(), "ext4");
    ASSERT_EQ(chdir(root_.c_str()), 0);
  }
  {
    SmallTmpfs tmpfs(workDir_, "4m");
    noRoom(tmpfs.mounted(), "tmpfs");
    ASSERT_EQ(chdir(root_.c_str()), 0);
  }
  ASSERT_EQ(chdir(workDir_.c_str()), 0);
  if (!unmountable.empty()) GTEST_SKIP() << "no small file system mounted:" << unmountable;
}

TEST_F(AudioOpen, MissingSourceGivesTheOpenCode) {
  WriteFile(workDir_ + "/.daf", "previous");
  DataStream *stream = kUntouchedStream;
  EXPECT_EQ(Open("disk:audio/none.pcm", "rb", &stream), RC_FILE_OPEN);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(Copy(), "previous");
  EXPECT_TRUE(TemporaryCopies().empty());
}

TEST_F(AudioOpen, OutOfMemoryLeavesNoStreamBlockOrTemporaryFile) {
  REQUIRE_ALLOCATION_CONTROL();
  const std::string bytes = Pattern(2000, 3);
  const std::string name = Source("a.pcm", bytes);
  ResultCode rc = RC_OK;
  DataStream *stream = nullptr;
  hostlayer_test::SweepAllocationFailures(
      [&](long) {
        stream = kUntouchedStream;
        rc = Open(name, "rb", &stream);
      },
      [&](long k) {
        EXPECT_TRUE(TemporaryCopies().empty()) << k;
        if (rc != RC_OK) {
          // No memory for a block, a FILE or a copy of a name.
          EXPECT_TRUE(rc == RC_OUT_OF_MEMORY || rc == RC_FILE_OPEN || rc == RC_FAILED)
              << k << " " << std::hex << rc;
          EXPECT_EQ(stream, nullptr) << k;
          return;
        }
        EXPECT_EQ(ReadRest(stream), bytes) << k;
        table_->Close(stream);
      });
}

}  // namespace
}  // namespace stream_test
