// Engine threads sharing the layer: opens of every kind of name, reads and
// lookups on one data service from many threads beside a thread that
// changes its registry, and services of their own beside a thread that
// starts and releases another. Every byte read is checked against the file
// it must come from. Run plain and under ThreadSanitizer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hostlayer.h"
#include "stream/stream_fixture.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/http_server.h"
#include "support/read_file.h"
#include "support/start_up.h"
#include "support/threads.h"
#include "support/under_valgrind.h"

namespace stream_test {
namespace {

using hostlayer_test::Beside;
using hostlayer_test::RunTogether;

constexpr int kThreads = 8;
constexpr int kFiles = 6;

// The first fault a thread met, or empty: the threads report after the join.
struct Faults {
  std::vector<std::string> first = std::vector<std::string>(kThreads + 2);
  void Note(int thread, const std::string &what) {
    if (first[thread].empty()) first[thread] = what;
  }
  void Expect() const {
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], "") << "thread " << i;
  }
};

class SharedService : public StartedLayer {
 protected:
  void SetUp() override {
    StartedLayer::SetUp();
    if (HasFatalFailure()) return;
    MakeDirs(dataDir_ + "/audio");
    MakeDirs(root_ + "/tuning");
    for (int k = 0; k < kFiles; ++k) {
      // Sizes from a few bytes to several blocks, each file its own pattern.
      std::string bytes = Pattern(17 + 5000 * static_cast<size_t>(k), static_cast<char>(k + 1));
      paths_.push_back(dataDir_ + "/Part_" + std::to_string(k) + ".dat");
      WriteFile(paths_.back(), bytes);
      audio_.push_back(dataDir_ + "/audio/Sound_" + std::to_string(k) + ".pcm");
      WriteFile(audio_.back(), bytes + "audio");
      WriteFile(root_ + "/tuning/Tune_" + std::to_string(k) + ".dat", bytes + "tuned");
      bytes_.push_back(bytes);
    }
    extraPath_ = root_ + "/Extra.dat";
    WriteFile(extraPath_, Pattern(777, 99));
    const char *dirs[] = {dataDir_.c_str()};
    TuningInfo tuning = {0, 1, dirs};
    ASSERT_EQ(hostlayer_data_AddTuningData(set_.dataHandle, &tuning), RC_OK);
  }

  // Opens name, checks size, a seek and every byte against want, and
  // closes; notes the first difference.
  void ReadAndCheck(int thread, Faults *faults, const std::string &name, const std::string &want) {
    DataStream *stream = nullptr;
    ResultCode rc = Open(name, "rb", &stream);
    if (rc != RC_OK) return faults->Note(thread, name + ": open failed");
    if (table_->GetSize(stream) != want.size()) faults->Note(thread, name + ": size");
    std::string got = ReadRest(stream);
    if (got != want) faults->Note(thread, name + ": bytes differ");
    if (table_->Error(stream) != RC_OK) faults->Note(thread, name + ": error set");
    if (want.size() > 10 && table_->Seek(stream, 10, SEEK_SET, 1) == RC_OK) {
      char byte = 0;
      if (table_->Read(&byte, 1, 1, stream) != 1 || byte != want[10]) {
        faults->Note(thread, name + ": byte after the seek");
      }
    }
    table_->Close(stream);
  }

  // An id a change may add or remove meanwhile: either not there, or there
  // with exactly its file's bytes.
  void ReadIfThere(int thread, Faults *faults, const std::string &id, const std::string &want) {
    DataStream *stream = nullptr;
    ResultCode rc = Open(id, "rb", &stream);
    if (rc == RC_NOT_FOUND) return;
    if (rc != RC_OK) return faults->Note(thread, id + ": open failed with a code but not found");
    if (ReadRest(stream) != want) faults->Note(thread, id + ": bytes differ");
    table_->Close(stream);
  }

  std::vector<std::string> paths_, audio_, bytes_;
  std::string extraPath_;
};

// Every kind of local name from many threads at once, beside a thread that
// adds and removes tuning data and brokered data all the while.
TEST_F(SharedService, EveryKindOfNameReadsItsOwnBytesBesideRegistryChanges) {
  const std::string tuningDir = root_ + "/tuning";
  Faults faults;
  Beside changes([&](long) {
    const char *dirs[] = {tuningDir.c_str()};
    TuningInfo tuning = {0, 1, dirs};
    if (hostlayer_data_AddTuningData(set_.dataHandle, &tuning) != RC_OK) {
      faults.Note(kThreads, "tuning add");
    }
    if (hostlayer_data_AddBrokeredData(set_.dataHandle, extraPath_.c_str(), "extra/one") != RC_OK) {
      faults.Note(kThreads, "brokered add");
    }
    if (hostlayer_data_RemoveTuningData(set_.dataHandle, &tuning) != RC_OK) {
      faults.Note(kThreads, "tuning removal");
    }
    if (hostlayer_data_RemoveBrokeredData(set_.dataHandle, "extra/one") != RC_OK) {
      faults.Note(kThreads, "brokered removal");
    }
  });
  const std::string extra = Pattern(777, 99);
  RunTogether(kThreads, [&](int thread) {
    for (int round = 0; round < 200; ++round) {
      int k = (thread + round) % kFiles;
      const std::string &want = bytes_[k];
      ReadAndCheck(thread, &faults, "part/" + std::to_string(k), want);
      ReadAndCheck(thread, &faults, paths_[k], want);
      ReadAndCheck(thread, &faults, "disk:" + audio_[k], want + "audio");
      char *path = nullptr;
      if (hostlayer_data_GetFullPathName(("part/" + std::to_string(k)).c_str(), &path,
                                         set_.dataHandle) != RC_OK ||
          paths_[k] != path) {
        faults.Note(thread, "lookup of part/" + std::to_string(k));
      }
      ReadIfThere(thread, &faults, "tune/" + std::to_string(k), want + "tuned");
      ReadIfThere(thread, &faults, "extra/one", extra);
    }
  });
  EXPECT_GT(changes.Stop(), 0);
  faults.Expect();
  // The last change of each pair was a removal.
  char *path = nullptr;
  EXPECT_EQ(hostlayer_data_GetFullPathName("tune/0", &path, set_.dataHandle), RC_NOT_FOUND);
  EXPECT_EQ(hostlayer_data_GetFullPathName("extra/one", &path, set_.dataHandle), RC_NOT_FOUND);
}

// The registry of a service as rows of id, path and count, in list order.
std::vector<std::string> RowsOf(const DataClass *data) {
  std::vector<std::string> rows;
  for (const FileEntry *entry = data->fileList; entry != nullptr; entry = entry->next) {
    rows.push_back(std::string(entry->brokerId) + " " + entry->fullPath + " " +
                   std::to_string(entry->refCount));
  }
  return rows;
}

// Two threads changing one service at once, each adding the shared tuning
// directory and a directory of its own and then removing both, beside
// threads opening by id: each time the registry is what one of the two
// serial orders gives, with duplicate checking on and off.
TEST_F(SharedService, TwoChangesAtOnceEndAsOneOfTheirSerialOrders) {
  std::vector<std::string> own[2];
  for (int c = 0; c < 2; ++c) {
    std::string dir = root_ + "/own" + std::to_string(c);
    MakeDirs(dir);
    for (int k = 0; k < 3; ++k) WriteFile(dir + "/Own" + std::to_string(c) + "_" + std::to_string(k) + ".dat", "o");
    own[c] = {root_ + "/tuning", dir};
  }
  auto start = [&](uint32_t flags, InterfaceSet *set) {
    const char *dirs[] = {dataDir_.c_str()};
    InstallInfo info = hostlayer_test::MakeInstallInfo(dirs, 1, nullptr, nullptr, flags);
    *set = {};
    return hostlayer_GetInterfaces(set, &info);
  };
  auto change = [&](InterfaceSet &set, int c, bool add) {
    const char *dirs[] = {own[c][0].c_str(), own[c][1].c_str()};
    TuningInfo tuning = {0, 2, dirs};
    return add ? hostlayer_data_AddTuningData(set.dataHandle, &tuning)
               : hostlayer_data_RemoveTuningData(set.dataHandle, &tuning);
  };
  for (uint32_t flags : {0u, uint32_t(INSTALL_FLAG_CHECK_DUPLICATES)}) {
    SCOPED_TRACE(flags != 0 ? "duplicate checking on" : "duplicate checking off");
    // The two serial orders of the adds, made on services of their own.
    std::vector<std::string> serial[2];
    for (int first = 0; first < 2; ++first) {
      InterfaceSet alone;
      ASSERT_EQ(start(flags, &alone), RC_OK);
      EXPECT_EQ(change(alone, first, true), RC_OK);
      EXPECT_EQ(change(alone, 1 - first, true), RC_OK);
      serial[first] = RowsOf(alone.dataHandle);
      hostlayer_ReleaseInterfaces(&alone);
    }
    ASSERT_NE(serial[0], serial[1]);
    InterfaceSet set;
    ASSERT_EQ(start(flags, &set), RC_OK);
    const std::vector<std::string> base = RowsOf(set.dataHandle);
    Faults faults;
    for (int round = 0; round < 40 && !HasFailure(); ++round) {
      for (bool add : {true, false}) {
        RunTogether(kThreads, [&](int thread) {
          if (thread < 2) {
            if (change(set, thread, add) != RC_OK) faults.Note(thread, add ? "add" : "removal");
            return;
          }
          for (int k = 0; k < kFiles; ++k) {
            std::string id = "part/" + std::to_string(k);
            DataStream *stream = nullptr;
            if (table_->Open(set.dataHandle, set.heapHandle, id.c_str(), "rb", &stream) != RC_OK) {
              faults.Note(thread, id + ": open failed");
              continue;
            }
            if (ReadRest(stream) != bytes_[k]) faults.Note(thread, id + ": bytes differ");
            table_->Close(stream);
          }
        });
        std::vector<std::string> rows = RowsOf(set.dataHandle);
        if (add) {
          EXPECT_TRUE(rows == serial[0] || rows == serial[1]) << "round " << round;
        } else {
          EXPECT_EQ(rows, base) << "round " << round;
        }
      }
    }
    faults.Expect();
    hostlayer_ReleaseInterfaces(&set);
  }
}

// Every kind of name at once, http:// URLs (one of each thread's own and
// one they share) among them, beside a thread that changes the registry
// and one that starts and releases another service.
TEST_F(SharedService, UrlsAndLocalNamesBesideChangesAndAnotherServicesStartUps) {
  hostlayer_test::HttpServer server;
  const uint64_t sharedSize = 200003;
  server.ServeGenerated("/shared", sharedSize);
  for (int t = 0; t < kThreads; ++t) server.ServeGenerated("/own" + std::to_string(t), 5000 + 977 * t);
  ASSERT_TRUE(server.Start());
  const std::string tuningDir = root_ + "/tuning", otherDir = root_ + "/other";
  MakeDirs(otherDir);
  WriteFile(otherDir + "/Other.dat", "other");
  Faults faults;
  Beside changes([&](long) {
    const char *dirs[] = {tuningDir.c_str()};
    TuningInfo tuning = {0, 1, dirs};
    bool changed = hostlayer_data_AddTuningData(set_.dataHandle, &tuning) == RC_OK &&
                   hostlayer_data_AddBrokeredData(set_.dataHandle, extraPath_.c_str(), "extra/one") == RC_OK &&
                   hostlayer_data_RemoveTuningData(set_.dataHandle, &tuning) == RC_OK &&
                   hostlayer_data_RemoveBrokeredData(set_.dataHandle, "extra/one") == RC_OK;
    if (!changed) faults.Note(kThreads, "a change failed");
  });
  Beside other([&](long) {
    const char *dirs[] = {otherDir.c_str()};
    InstallInfo info = hostlayer_test::MakeInstallInfo(dirs, 1);
    InterfaceSet set = {};
    if (hostlayer_GetInterfaces(&set, &info) != RC_OK) return faults.Note(kThreads + 1, "start-up");
    hostlayer_ReleaseInterfaces(&set);
  });
  RunTogether(kThreads, [&](int thread) {
    const std::string own = server.Url("/own" + std::to_string(thread));
    const std::string ownBytes = hostlayer_test::HttpServer::Pattern(5000 + 977 * thread);
    const std::string shared = hostlayer_test::HttpServer::Pattern(sharedSize);
    for (int round = 0; round < 20; ++round) {
      int k = (thread + round) % kFiles;
      ReadAndCheck(thread, &faults, own, ownBytes);
      ReadAndCheck(thread, &faults, server.Url("/shared"), shared);
      ReadAndCheck(thread, &faults, "part/" + std::to_string(k), bytes_[k]);
      ReadAndCheck(thread, &faults, "file://" + paths_[k], bytes_[k]);
      ReadAndCheck(thread, &faults, "disk:" + audio_[k], bytes_[k] + "audio");
      ReadIfThere(thread, &faults, "tune/" + std::to_string(k), bytes_[k] + "tuned");
    }
  });
  EXPECT_GT(changes.Stop(), 0);
  EXPECT_GT(other.Stop(), 0);
  faults.Expect();
  EXPECT_EQ(TemporaryCopies(), std::vector<std::string>{});
}

// Audio references of different sources from many threads: each stream
// reads the copy its own open made, and the copy left behind is whole: one
// source's bytes exactly, and after a last open, that open's. So too where
// ".daf" has a second hard link, and each copy goes into it in place.
TEST_F(SharedService, EachAudioOpenReadsItsOwnCopyAndTheLastCopyStays) {
  const bool linked[] = {false, true};
  for (bool link : linked) {
    SCOPED_TRACE(link ? "\".daf\" with a second hard link" : "\".daf\" renamed over");
    std::string daf = workDir_ + "/.daf", second = workDir_ + "/daf.link";
    if (link) {
      ASSERT_EQ(OpenAndRead("disk:" + audio_[0], "rb"), bytes_[0] + "audio");
      ASSERT_EQ(::link(daf.c_str(), second.c_str()), 0);
    }
    // Batches of copies that end together, each leaving a copy to check.
    for (int batch = 0; batch < (link ? 20 : 1); ++batch) {
      Faults faults;
      RunTogether(kThreads, [&](int thread) {
        for (int round = 0; round < 30; ++round) {
          int k = (thread * 7 + round) % kFiles;
          ReadAndCheck(thread, &faults, "disk:" + audio_[k], bytes_[k] + "audio");
        }
      });
      faults.Expect();
      std::string left = hostlayer_test::ReadWholeFile(daf);
      bool whole = false;
      for (const std::string &bytes : bytes_) whole = whole || left == bytes + "audio";
      ASSERT_TRUE(whole) << "the copy left after batch " << batch << " is no source's bytes ("
                         << left.size() << " bytes)";
    }
    EXPECT_EQ(OpenAndRead("disk:" + audio_[2], "rb"), bytes_[2] + "audio");
    EXPECT_EQ(hostlayer_test::ReadWholeFile(daf), bytes_[2] + "audio");
    if (link) EXPECT_EQ(hostlayer_test::ReadWholeFile(second), bytes_[2] + "audio");
    if (link) unlink(second.c_str());
    EXPECT_EQ(TemporaryCopies(), std::vector<std::string>{});
  }
}

// Opens of every local kind of name from many threads while the process
// is short of descriptors (RLIMIT_NOFILE a few above those open, in a
// child): an open fails with a code, or reads its own bytes exactly; none
// leaves a copy behind, and once descriptors are back every open reads.
TEST_F(SharedService, OpensShortOfDescriptorsFailCleanlyAndLeaveNothing) {
  // Valgrind refuses a descriptor above the limit after the kernel made it,
  // so that a file the open created stays behind.
  if (hostlayer_test::UnderValgrind()) GTEST_SKIP() << "valgrind makes descriptor limits of its own";
  struct Outcome {
    uint32_t wrong, refused, read, after;
  };
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    Outcome outcome{};
    std::atomic<uint32_t> wrong{0}, refused{0}, read{0};
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    struct rlimit tight = limit;
    tight.rlim_cur = hostlayer_test::LimitLeaving(6);
    // Lowered while every thread runs its body, and only then (a
    // sanitizer's runtime takes descriptors to check a thread that starts
    // or ends).
    std::atomic<int> arrived{0}, left{0};
    std::atomic<bool> lowered{false}, restored{false};
    RunTogether(kThreads, [&](int thread) {
      if (++arrived == kThreads) {
        setrlimit(RLIMIT_NOFILE, &tight);
        lowered = true;
      }
      while (!lowered) std::this_thread::yield();
      for (int round = 0; round < 100; ++round) {
        int k = (thread + round) % kFiles;
        const std::string names[] = {"part/" + std::to_string(k), paths_[k], "disk:" + audio_[k]};
        const std::string wants[] = {bytes_[k], bytes_[k], bytes_[k] + "audio"};
        for (int n = 0; n < 3; ++n) {
          DataStream *stream = nullptr;
          if (Open(names[n], "rb", &stream) != RC_OK) {
            ++refused;
            continue;
          }
          ++(ReadRest(stream) == wants[n] ? read : wrong);
          table_->Close(stream);
        }
      }
      if (++left == kThreads) {
        setrlimit(RLIMIT_NOFILE, &limit);
        restored = true;
      }
      while (!restored) std::this_thread::yield();
    });
    outcome = {wrong.load(), refused.load(), read.load(), 0};
    for (int k = 0; k < kFiles; ++k) {
      outcome.after += OpenAndRead("part/" + std::to_string(k), "rb") == bytes_[k] ? 0 : 1;
      outcome.after += OpenAndRead("disk:" + audio_[k], "rb") == bytes_[k] + "audio" ? 0 : 1;
    }
    outcome.after += static_cast<uint32_t>(TemporaryCopies().size());
    ssize_t ignored = write(ends[1], &outcome, sizeof outcome);
    (void)ignored;
    _exit(0);
  }
  close(ends[1]);
  Outcome outcome{};
  ASSERT_EQ(::read(ends[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
  close(ends[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(outcome.wrong, 0u) << "opens that read other bytes";
  EXPECT_EQ(outcome.after, 0u) << "opens that failed, or copies left, once descriptors were back";
  EXPECT_GT(outcome.refused, 0u) << "the limit refused no open";
  EXPECT_GT(outcome.read, 0u) << "the limit let no open through";
  printf("short of descriptors: %u opens read, %u refused\n", outcome.read, outcome.refused);
}

// file:// URLs of the registered files from many threads.
TEST_F(SharedService, FileUrlsReadTheirFilesFromManyThreads) {
  Faults faults;
  RunTogether(kThreads, [&](int thread) {
    for (int round = 0; round < 20; ++round) {
      int k = (thread + round) % kFiles;
      ReadAndCheck(thread, &faults, "file://" + paths_[k], bytes_[k]);
    }
  });
  faults.Expect();
}

// Services of their own, one a thread, beside a thread that starts and
// releases another service over and over: none waits for or disturbs another.
TEST(IndependentServices, OpensAndLookupsHoldBesideAnotherServicesStartUpsAndReleases) {
  hostlayer_test::TempDir dir;
  constexpr int kServices = 4;
  std::vector<std::string> roots, paths, bytes;
  for (int s = 0; s <= kServices; ++s) {
    roots.push_back(dir.path() + "/service" + std::to_string(s));
    MakeDirs(roots.back() + "/sub");
    for (int k = 0; k < kFiles; ++k) {
      paths.push_back(roots.back() + "/sub/Item_" + std::to_string(k) + ".dat");
      bytes.push_back(Pattern(100 + 900 * static_cast<size_t>(k), static_cast<char>(s * 16 + k)));
      WriteFile(paths.back(), bytes.back());
    }
  }
  std::vector<InterfaceSet> sets(kServices);
  for (int s = 0; s < kServices; ++s) {
    const char *dirs[] = {roots[s].c_str()};
    InstallInfo info = hostlayer_test::MakeInstallInfo(dirs, 1);
    sets[s] = {};
    ASSERT_EQ(hostlayer_GetInterfaces(&sets[s], &info), RC_OK);
  }
  Faults faults;
  Beside other([&](long) {
    const char *dirs[] = {roots[kServices].c_str()};
    InstallInfo info = hostlayer_test::MakeInstallInfo(dirs, 1);
    InterfaceSet set = {};
    if (hostlayer_GetInterfaces(&set, &info) != RC_OK) return faults.Note(kThreads, "start-up");
    char *path = nullptr;
    if (hostlayer_data_GetFullPathName("item/3", &path, set.dataHandle) != RC_OK ||
        paths[kServices * kFiles + 3] != path) {
      faults.Note(kThreads, "the other service's lookup");
    }
    hostlayer_ReleaseInterfaces(&set);
  });
  RunTogether(kServices, [&](int s) {
    InterfaceSet &set = sets[s];
    for (int round = 0; round < 2000; ++round) {
      int k = round % kFiles;
      std::string id = "item/" + std::to_string(k);
      const std::string &want = bytes[s * kFiles + k];
      char *path = nullptr;
      if (hostlayer_data_GetFullPathName(id.c_str(), &path, set.dataHandle) != RC_OK ||
          paths[s * kFiles + k] != path) {
        faults.Note(s, "lookup of " + id);
      }
      DataStream *stream = nullptr;
      if (set.dataStreamInterface->Open(set.dataHandle, set.heapHandle, id.c_str(), "rb", &stream) !=
          RC_OK) {
        faults.Note(s, "open of " + id);
        continue;
      }
      std::string got(want.size() + 1, '\0');
      int32_t read = set.dataStreamInterface->Read(&got[0], 1, static_cast<uint32_t>(got.size()), stream);
      if (read != static_cast<int32_t>(want.size()) || got.compare(0, want.size(), want) != 0) {
        faults.Note(s, "bytes of " + id);
      }
      set.dataStreamInterface->Close(stream);
    }
  });
  EXPECT_GT(other.Stop(), 0);
  faults.Expect();
  for (InterfaceSet &set : sets) hostlayer_ReleaseInterfaces(&set);
}

// More services than the lookups' row holds: those beyond it are found on
// the chain. A change of one of them (its lock held exclusively), opens of
// it, and changes of a list no service holds (which visit every service
// from the table) run at once; a lock taken in two orders would hang them.
// The child has four minutes before its alarm ends it (valgrind's threads
// run one at a time, and take their rounds in a tenth of the opens).
TEST(IndependentServices, ServicesBeyondTheRowChangeBesideChangesOfEveryService) {
  hostlayer_test::TempDir dir;
  constexpr int kMany = 300;
  std::string data = dir.MakeDir("data"), tuning = dir.MakeDir("tuning");
  std::string want = Pattern(300, 7);
  WriteFile(data + "/Item_0.dat", want);
  for (int k = 0; k < kFiles; ++k) WriteFile(tuning + "/Tune_" + std::to_string(k) + ".dat", want);
  uint32_t done = hostlayer_test::InChild([&]() -> uint32_t {
    alarm(240);
    std::vector<InterfaceSet> sets(kMany);
    const char *dirs[] = {data.c_str()};
    InstallInfo info = hostlayer_test::MakeInstallInfo(dirs, 1);
    for (InterfaceSet &set : sets) {
      set = {};
      if (hostlayer_GetInterfaces(&set, &info) != RC_OK) return 2;
    }
    InterfaceSet &last = sets.back();
    std::atomic<uint32_t> faults{0};
    {
      Beside changes([&](long) {
        const char *tunings[] = {tuning.c_str()};
        TuningInfo change = {0, 1, tunings};
        if (hostlayer_data_AddTuningData(last.dataHandle, &change) != RC_OK ||
            hostlayer_data_RemoveTuningData(last.dataHandle, &change) != RC_OK) {
          faults |= 4;
        }
      });
      Beside loose([&](long) {
        FileEntry *list = nullptr;
        char *path = hostlayer_CopyToChar(last.heapHandle, "/loose/Loose.dat");
        char *id = hostlayer_CopyToChar(last.heapHandle, "loose");
        if (hostlayer_AddFileToFileList(last.dataHandle, path, id, &list) != RC_OK) faults |= 8;
        hostlayer_FreeFiles(last.heapHandle, nullptr, list);
      });
      const int rounds = hostlayer_test::UnderValgrind() ? 300 : 3000;
      RunTogether(4, [&](int) {
        for (int round = 0; round < rounds; ++round) {
          DataStream *stream = nullptr;
          if (last.dataStreamInterface->Open(last.dataHandle, last.heapHandle, "item/0", "rb",
                                             &stream) != RC_OK) {
            faults |= 16;
            continue;
          }
          last.dataStreamInterface->Close(stream);
        }
      });
    }
    for (InterfaceSet &set : sets) hostlayer_ReleaseInterfaces(&set);
    return 1 | faults.load();
  });
  EXPECT_EQ(done, 1u) << "2: a start-up failed, 4: a change, 8: the loose list, 16: an open; "
                      << hostlayer_test::kChildLost << ": the child hung or died";
}

}  // namespace
}  // namespace stream_test
