// The marker of a decided commit: it reads back as the files it names, a
// marker cut at any byte never reads as decided, and an empty one (as
// older writers made) stands for both files renamed from their fixed
// staging names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "commit/commit_marker.h"
#include "hostlayer.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

using hostlayer::CommitMarker;
using hostlayer::MarkerRead;
using hostlayer::Placement;
using hostlayer_test::TempDir;

struct Read {
  MarkerRead state;
  CommitMarker commit;
};

Read ReadAt(const std::string &path, const char *list, const char *header) {
  Read read{MarkerRead::kFailed, {}};
  int fd = open(path.c_str(), O_RDONLY);
  int error = 0;
  if (fd >= 0) {
    read.state = hostlayer::ReadMarker(nullptr, fd, list, header, &read.commit, &error);
    close(fd);
  }
  return read;
}

TEST(CommitMarker, ReadsBackTheFilesItNames) {
  TempDir dir;
  std::string marker = dir / ".l.commit~";
  // Names may hold any byte but NUL: a newline, a TAB, a dot.
  std::string list = dir / "l", header = dir / "odd\nname\t.hdr";
  std::string listStaged = dir / ".l.pending~", headerStaged = dir / ".odd\nname\t.hdr.pending~";
  CommitMarker commit{2,
                      {{Placement::kRename, &list[0], &listStaged[0]},
                       {Placement::kCopy, &header[0], &headerStaged[0]}}};
  int error = 0;
  ASSERT_TRUE(hostlayer::MarkCommit(nullptr, marker.c_str(), commit, &error)) << error;
  Read read = ReadAt(marker, "/elsewhere/l", "/elsewhere/h");
  ASSERT_EQ(read.state, MarkerRead::kDecided);
  ASSERT_EQ(read.commit.count, 2);
  EXPECT_EQ(read.commit.files[0].placement, Placement::kRename);
  EXPECT_EQ(std::string(read.commit.files[0].target), list);
  EXPECT_EQ(std::string(read.commit.files[0].staged), listStaged);
  EXPECT_EQ(read.commit.files[1].placement, Placement::kCopy);
  EXPECT_EQ(std::string(read.commit.files[1].target), header);
  EXPECT_EQ(std::string(read.commit.files[1].staged), headerStaged);
  EXPECT_EQ(hostlayer::MarkedFileOf(read.commit, header.c_str()), &read.commit.files[1]);
  EXPECT_EQ(hostlayer::MarkedFileOf(read.commit, "/elsewhere/h"), nullptr);
  hostlayer::ReleaseMarker(nullptr, &read.commit);
  // Made whole under its draft name and renamed: nothing else stands.
  EXPECT_FALSE(hostlayer_test::Exists(marker + "~"));

  // Every marker cut short of its last byte reads as no decision.
  std::string bytes = hostlayer_test::ReadWholeFile(marker);
  for (size_t length = 1; length < bytes.size(); ++length) {
    std::string cut = dir / "cut";
    dir.Write("cut", bytes.substr(0, length));
    Read partial = ReadAt(cut, list.c_str(), header.c_str());
    EXPECT_EQ(partial.state, MarkerRead::kCut) << "cut at byte " << length;
    hostlayer::ReleaseMarker(nullptr, &partial.commit);
  }
}

TEST(CommitMarker, AnEmptyMarkerStandsForBothFilesRenamedFromTheirStagingNames) {
  TempDir dir;
  std::string marker = dir.Write(".l.commit~", "");
  std::string list = dir / "l", header = dir / "h";
  Read read = ReadAt(marker, list.c_str(), header.c_str());
  ASSERT_EQ(read.state, MarkerRead::kDecided);
  ASSERT_EQ(read.commit.count, 2);
  EXPECT_EQ(read.commit.files[0].placement, Placement::kRename);
  EXPECT_EQ(std::string(read.commit.files[0].staged), dir / ".l.pending~");
  EXPECT_EQ(std::string(read.commit.files[1].staged), dir / ".h.pending~");
  hostlayer::ReleaseMarker(nullptr, &read.commit);
}

}  // namespace
