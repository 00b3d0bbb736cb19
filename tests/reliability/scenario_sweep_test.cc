// Allocation-failure sweeps over whole scenarios, as an engine runs them:
// start-up by scan with both cache files written, start-up from those files,
// tuning and brokered data added and removed, opens of every kind of name
// through IDataStream with reads and seeks, and the release. Each scenario
// runs once with every allocation granted, to give the reference results,
// and then once for each allocation of the process failed in turn (the
// layer's, the C library's and libcurl's). At every step each call returns
// RC_OK or a code its operation allows, whatever succeeded matches the
// reference exactly, and after the release no block stays allocated. Every
// sweep runs twice, with the trace channel off and on: the second must meet
// the same allocations and give the same outcome at each.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostlayer.h"
#include "reliability/reliability_support.h"
#include "support/alloc_control.h"
#include "support/http_server.h"
#include "support/start_up.h"

namespace hostlayer_test {
namespace {

// A start-up by scan without cache files. A header file that cannot be
// opened for lack of memory is reported as any header file that cannot be
// opened.
const std::initializer_list<ResultCode> kScanStartCodes = {RC_OK, RC_OUT_OF_MEMORY, RC_URL_INIT,
                                                           RC_FILE_OPEN};

void Report(const char *scenario, long points) {
  printf("[   SWEEP  ] %s: %ld injection points\n", scenario, points);
  // Flushed at once: a server process forked later and run under valgrind
  // would print its copy of the buffer again when it ends.
  fflush(stdout);
  std::string key = "injection_points_";
  for (const char *c = scenario; *c != '\0'; ++c) key += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  ::testing::Test::RecordProperty(key, static_cast<int>(points));
  EXPECT_GT(points, 0) << "the scenario made no allocation that could fail";
}

class ScenarioSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { WarmUpProcess(); }

  void TearDown() override {
    unsetenv("HOSTLAYER_TRACE");
    unsetenv("HOSTLAYER_TRACE_OPENS");
  }

  // SweepAllocationFailures with the trace channel off, then with it on and
  // every open traced: the same number of injection points, and at each one
  // the same outcome (outcome() describes the step just run). The traced run
  // must have written lines. Outcomes are kept as hashes in storage made
  // beforehand, so that keeping them allocates nothing inside a step.
  long SweepTracedAndNot(const std::function<void(long)> &run,
                         const std::function<void(long)> &check,
                         const std::function<std::string()> &outcome) {
    const std::string tracePath = tree_.Path("trace.log");
    std::vector<uint64_t> untraced;
    untraced.reserve(4096);
    unsetenv("HOSTLAYER_TRACE");
    unsetenv("HOSTLAYER_TRACE_OPENS");
    long points = SweepAllocationFailures(run, [&](long k) {
      check(k);
      if (untraced.size() < untraced.capacity()) untraced.push_back(Hash(outcome()));
    });
    setenv("HOSTLAYER_TRACE", tracePath.c_str(), 1);
    setenv("HOSTLAYER_TRACE_OPENS", "1", 1);
    bool differed = false;
    long tracedPoints = SweepAllocationFailures(run, [&](long k) {
      check(k);
      size_t at = static_cast<size_t>(k - 1);
      if (differed || at >= untraced.size()) return;
      std::string traced = outcome();
      if (Hash(traced) != untraced[at]) {
        differed = true;
        ADD_FAILURE() << "allocation " << k << ": with the trace channel on the outcome differs:\n"
                      << traced;
      }
    });
    unsetenv("HOSTLAYER_TRACE");
    unsetenv("HOSTLAYER_TRACE_OPENS");
    EXPECT_EQ(tracedPoints, points) << "the trace channel changed the allocations";
    EXPECT_FALSE(ReadWholeFile(tracePath).empty()) << "the traced sweep wrote no line";
    remove(tracePath.c_str());
    return points;
  }

  static uint64_t Hash(const std::string &text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : text) hash = (hash ^ byte) * 1099511628211ull;
    return hash;
  }

  void SetUp() override {
    REQUIRE_ALLOCATION_CONTROL();
    tree_.Write("data/broker.hdr", "HDR-A;");
    voiceA_ = Bytes(3000, 1);
    tree_.Write("data/voice_a.dat", voiceA_);
    tree_.Write("data/readme.txt", "not data");
    tree_.Write("data/sub/extra.hdr", "HDR-B;");
    voiceB_ = Bytes(700, 2);
    voiceBPath_ = tree_.Write("data/sub/Voice_B.dat", voiceB_);
    tree_.Write("data/sub/deeper/lang_en.dat", Bytes(50, 3));
    tree_.Write("tuning/tune_x.dat", Bytes(40, 4));
    tree_.Write("tuning/tune_y.dat", Bytes(41, 5));
    audio_ = Bytes(1200, 6);
    tree_.Write("audio/a.pcm", audio_);
    tree_.MakeDir("cache");
    dataDir_ = tree_.Path("data");
    tuningDir_ = tree_.Path("tuning");
    headerFile_ = tree_.Path("cache/broker.hdr");
    listFile_ = tree_.Path("cache/files.lst");
    body_ = Bytes(1000, 7);
    server_.Serve("/body", 200, body_);
    ASSERT_TRUE(server_.Start());
    url_ = server_.Url("/body");
  }

  InstallInfo ScanInfo(bool withCacheFiles, uint32_t flags = 0) {
    scanPaths_[0] = dataDir_.c_str();
    if (!withCacheFiles) return MakeInstallInfo(scanPaths_, 1, nullptr, nullptr, flags);
    return MakeInstallInfo(scanPaths_, 1, headerFile_.c_str(), listFile_.c_str(), flags);
  }

  InstallInfo CacheInfo() {
    return MakeInstallInfo(nullptr, 0, headerFile_.c_str(), listFile_.c_str());
  }

  InstallInfo EmptyInfo(uint32_t flags) { return MakeInstallInfo(nullptr, 0, nullptr, nullptr, flags); }

  // A failed start-up leaves every handle word of the set cleared.
  static void ExpectRolledBack(const InterfaceSet &set, long k) {
    EXPECT_EQ(set.dataHandle, nullptr) << "allocation " << k;
    EXPECT_EQ(set.clockHandle, nullptr) << "allocation " << k;
  }

  ScratchTree tree_;
  HttpServer server_;
  std::string dataDir_, tuningDir_, headerFile_, listFile_, voiceBPath_, url_;
  std::string voiceA_, voiceB_, audio_, body_;
  const char *scanPaths_[1] = {nullptr};
};

TEST_F(ScenarioSweep, StartUpByScanWritingBothCacheFiles) {
  InstallInfo info = ScanInfo(true);
  InterfaceSet set;
  RegistrySnapshot reference, got;

  memset(&set, 0, sizeof set);
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &info), RC_OK);
  reference.Take(set.dataHandle);
  hostlayer_ReleaseInterfaces(&set);
  ASSERT_EQ(reference.count, 3) << reference.Describe();
  ASSERT_EQ(strlen(reference.header), 12u) << reference.Describe();
  const std::string referenceHeader = ReadWholeFile(headerFile_);
  const std::string referenceList = ReadWholeFile(listFile_);
  ASSERT_EQ(referenceHeader, reference.header);

  ResultCode rc = RC_OK;
  bool published = false;
  long points = SweepTracedAndNot(
      [&](long) {
        memset(&set, 0, sizeof set);
        rc = hostlayer_GetInterfaces(&set, &info);
        if (rc == RC_OK) {
          got.Take(set.dataHandle);
          published = set.brokerHeader == set.dataHandle->brokerHeader;
          hostlayer_ReleaseInterfaces(&set);
        }
      },
      [&](long k) {
        EXPECT_TRUE(CodeIn(rc, {RC_OK, RC_OUT_OF_MEMORY, RC_URL_INIT, RC_FILE_OPEN, RC_WRITE,
                                RC_FILE_CLOSE}))
            << "allocation " << k << ": " << CodeText(rc);
        if (rc == RC_OK) {
          EXPECT_EQ(got, reference) << "allocation " << k << " gave\n" << got.Describe();
          EXPECT_TRUE(published) << "allocation " << k;
        }
        ExpectRolledBack(set, k);
        // Each cache file is replaced whole or left as it was, and no
        // temporary file stays behind.
        EXPECT_EQ(ReadWholeFile(headerFile_), referenceHeader) << "allocation " << k;
        EXPECT_EQ(ReadWholeFile(listFile_), referenceList) << "allocation " << k;
        EXPECT_EQ(NamesIn(tree_.Path("cache")).size(), 2u) << "allocation " << k;
        // Each step starts from the reference files, whatever the last one did.
        tree_.Write("cache/broker.hdr", referenceHeader);
        tree_.Write("cache/files.lst", referenceList);
      },
      [&] { return CodeText(rc) + (rc == RC_OK ? "\n" + got.Describe() : ""); });
  Report("start-up by scan, both cache files written", points);
}

TEST_F(ScenarioSweep, StartUpFromTheCacheFiles) {
  InstallInfo scan = ScanInfo(true);
  InterfaceSet set;
  memset(&set, 0, sizeof set);
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &scan), RC_OK);
  hostlayer_ReleaseInterfaces(&set);

  InstallInfo info = CacheInfo();
  RegistrySnapshot reference, got;
  memset(&set, 0, sizeof set);
  ASSERT_EQ(hostlayer_GetInterfaces(&set, &info), RC_OK);
  reference.Take(set.dataHandle);
  hostlayer_ReleaseInterfaces(&set);
  ASSERT_EQ(reference.count, 3) << reference.Describe();
  for (int i = 0; i < reference.count; ++i) EXPECT_EQ(reference.entries[i].refCount, 0u);

  ResultCode rc = RC_OK;
  long points = SweepTracedAndNot(
      [&](long) {
        memset(&set, 0, sizeof set);
        rc = hostlayer_GetInterfaces(&set, &info);
        if (rc == RC_OK) {
          got.Take(set.dataHandle);
          hostlayer_ReleaseInterfaces(&set);
        }
      },
      [&](long k) {
        EXPECT_TRUE(CodeIn(rc, {RC_OK, RC_OUT_OF_MEMORY, RC_URL_INIT, RC_FILE_OPEN}))
            << "allocation " << k << ": " << CodeText(rc);
        if (rc == RC_OK) EXPECT_EQ(got, reference) << "allocation " << k << " gave\n" << got.Describe();
        ExpectRolledBack(set, k);
      },
      [&] { return CodeText(rc) + (rc == RC_OK ? "\n" + got.Describe() : ""); });
  Report("start-up from the cache files", points);
}

// Tuning data added and removed over a scanned registry: the data directory
// itself (whose file is registered already) and a directory of new files.
using Sweeper = std::function<long(const std::function<void(long)> &,
                                   const std::function<void(long)> &,
                                   const std::function<std::string()> &)>;

void TuningScenario(const InstallInfo &info, const TuningInfo &tuning, const char *name,
                    const Sweeper &sweep) {
  struct Outcome {
    ResultCode start = RC_OK, add = RC_OK, remove = RC_OK;
    RegistrySnapshot before, added, removed;
  };
  auto runScenario = [&](Outcome *out) {
    InterfaceSet set;
    memset(&set, 0, sizeof set);
    out->add = out->remove = RC_OK;
    out->start = hostlayer_GetInterfaces(&set, &info);
    if (out->start != RC_OK) return;
    out->before.Take(set.dataHandle);
    out->add = hostlayer_data_AddTuningData(set.dataHandle, &tuning);
    out->added.Take(set.dataHandle);
    // After a failed addition the engine does not remove what it could not add.
    if (out->add == RC_OK) {
      out->remove = hostlayer_data_RemoveTuningData(set.dataHandle, &tuning);
      out->removed.Take(set.dataHandle);
    }
    hostlayer_ReleaseInterfaces(&set);
  };

  Outcome reference, got;
  runScenario(&reference);
  ASSERT_EQ(reference.start, RC_OK);
  ASSERT_EQ(reference.add, RC_OK);
  ASSERT_EQ(reference.remove, RC_OK);
  ASSERT_EQ(reference.added.count, reference.before.count + (info.flags != 0 ? 2 : 3))
      << reference.added.Describe();

  // Only what the step itself produced: a snapshot of an earlier step stays
  // in got when the step ends before it.
  auto describe = [&] {
    std::string text = CodeText(got.start);
    if (got.start != RC_OK) return text;
    text += " " + CodeText(got.add) + "\n" + got.before.Describe() + got.added.Describe();
    if (got.add == RC_OK) text += " " + CodeText(got.remove) + "\n" + got.removed.Describe();
    return text;
  };
  long points = sweep([&](long) { runScenario(&got); }, [&](long k) {
    EXPECT_TRUE(CodeIn(got.start, kScanStartCodes)) << "allocation " << k << ": " << CodeText(got.start);
    if (got.start != RC_OK) return;
    EXPECT_EQ(got.before, reference.before) << "allocation " << k << "\n" << got.before.Describe();
    EXPECT_TRUE(CodeIn(got.add, {RC_OK, RC_OUT_OF_MEMORY})) << "allocation " << k << ": "
                                                            << CodeText(got.add);
    if (got.add == RC_OK) {
      EXPECT_EQ(got.added, reference.added) << "allocation " << k << "\n" << got.added.Describe();
      EXPECT_TRUE(CodeIn(got.remove, {RC_OK, RC_OUT_OF_MEMORY}))
          << "allocation " << k << ": " << CodeText(got.remove);
      if (got.remove == RC_OK)
        EXPECT_EQ(got.removed, reference.removed) << "allocation " << k << "\n" << got.removed.Describe();
      return;
    }
    // A failed addition leaves exactly the entries from before; with
    // duplicate checking on, an entry found again may keep its raised count.
    ASSERT_EQ(got.added.count, got.before.count) << "allocation " << k << "\n" << got.added.Describe();
    for (int i = 0; i < got.added.count; ++i) {
      const auto &after = got.added.entries[i];
      const auto &before = got.before.entries[i];
      EXPECT_STREQ(after.id, before.id) << "allocation " << k;
      EXPECT_STREQ(after.path, before.path) << "allocation " << k;
      uint32_t raised = info.flags != 0 ? before.refCount + 1 : before.refCount;
      EXPECT_TRUE(after.refCount == before.refCount || after.refCount == raised) << "allocation " << k;
    }
  }, describe);
  Report(name, points);
}

TEST_F(ScenarioSweep, TuningDataAddedAndRemoved) {
  const char *tuningPaths[] = {tuningDir_.c_str(), dataDir_.c_str()};
  TuningInfo tuning = {0, 2, tuningPaths};
  auto sweep = [this](const std::function<void(long)> &run, const std::function<void(long)> &check,
                      const std::function<std::string()> &outcome) {
    return SweepTracedAndNot(run, check, outcome);
  };
  {
    SCOPED_TRACE("duplicate checking on");
    InstallInfo info = ScanInfo(false, INSTALL_FLAG_CHECK_DUPLICATES);
    TuningScenario(info, tuning, "tuning data, duplicate checking on", Sweeper(sweep));
  }
  {
    SCOPED_TRACE("duplicate checking off");
    InstallInfo info = ScanInfo(false, 0);
    TuningScenario(info, tuning, "tuning data, duplicate checking off", Sweeper(sweep));
  }
}

TEST_F(ScenarioSweep, BrokeredDataAddedAndRemoved) {
  for (uint32_t flags : {INSTALL_FLAG_CHECK_DUPLICATES, 0u}) {
    SCOPED_TRACE(flags != 0 ? "duplicate checking on" : "duplicate checking off");
    InstallInfo info = EmptyInfo(flags);
    // The operations in order; with duplicate checking on the third add
    // conflicts, with it off it is a second entry.
    struct Step {
      bool add;
      const char *path;
      const char *id;
    };
    const Step steps[] = {
        {true, "/x/a.dat", "ext/a"}, {true, "/x/a.dat", "ext/a"}, {true, "/x/other.dat", "ext/a"},
        {true, "/x/b.dat", "ext/b"}, {false, nullptr, "ext/a"},  {false, nullptr, "ext/a"},
        {false, nullptr, "ext/b"},   {false, nullptr, "ext/a"},
    };
    constexpr int kSteps = sizeof steps / sizeof steps[0];
    struct Outcome {
      ResultCode start = RC_OK;
      ResultCode rc[kSteps] = {};
      RegistrySnapshot after[kSteps];
      RegistrySnapshot before;
    };
    auto runScenario = [&](Outcome *out) {
      InterfaceSet set;
      memset(&set, 0, sizeof set);
      out->start = hostlayer_GetInterfaces(&set, &info);
      if (out->start != RC_OK) return;
      out->before.Take(set.dataHandle);
      for (int i = 0; i < kSteps; ++i) {
        out->rc[i] = steps[i].add
                         ? hostlayer_data_AddBrokeredData(set.dataHandle, steps[i].path, steps[i].id)
                         : hostlayer_data_RemoveBrokeredData(set.dataHandle, steps[i].id);
        out->after[i].Take(set.dataHandle);
      }
      hostlayer_ReleaseInterfaces(&set);
    };
    auto reference = std::make_unique<Outcome>();
    auto got = std::make_unique<Outcome>();
    runScenario(reference.get());
    ASSERT_EQ(reference->start, RC_OK);
    EXPECT_EQ(reference->rc[2], flags != 0 ? RC_ID_CONFLICT : RC_OK);
    EXPECT_EQ(reference->after[kSteps - 1].count, 0) << reference->after[kSteps - 1].Describe();

    auto describe = [&] {
      std::string text = CodeText(got->start);
      if (got->start != RC_OK) return text;
      for (int i = 0; i < kSteps; ++i) text += " " + CodeText(got->rc[i]) + "\n" + got->after[i].Describe();
      return text;
    };
    long points = SweepTracedAndNot([&](long) { runScenario(got.get()); }, [&](long k) {
      EXPECT_TRUE(CodeIn(got->start, {RC_OK, RC_OUT_OF_MEMORY, RC_URL_INIT}))
          << "allocation " << k << ": " << CodeText(got->start);
      if (got->start != RC_OK) return;
      // Until the first failure every step matches the reference; the
      // failed add changes nothing; what follows is not compared.
      const RegistrySnapshot *previous = &got->before;
      for (int i = 0; i < kSteps; ++i) {
        if (got->rc[i] == reference->rc[i]) {
          EXPECT_EQ(got->after[i], reference->after[i]) << "allocation " << k << " step " << i;
          previous = &got->after[i];
          continue;
        }
        EXPECT_TRUE(steps[i].add && got->rc[i] == RC_OUT_OF_MEMORY)
            << "allocation " << k << " step " << i << ": " << CodeText(got->rc[i]);
        EXPECT_EQ(got->after[i], *previous) << "allocation " << k << " step " << i;
        break;
      }
    }, describe);
    Report(flags != 0 ? "brokered data, duplicate checking on" : "brokered data, duplicate checking off",
           points);
  }
}

TEST_F(ScenarioSweep, OpensThroughTheDataStreamTable) {
  InstallInfo info = ScanInfo(false);
  const std::string audioName = "disk:" + tree_.Path("audio/a.pcm");
  ASSERT_NE(audioName.find("audio/"), std::string::npos);

  // One open of a name: a read from the start, a seek, a second read and the
  // size, all kept in storage made before the sweep.
  struct Open {
    const char *name;
    const std::string *bytes;
    uint32_t firstRead;
    int32_t seekOffset, seekOrigin, seekDirection;
    uint32_t expectedPosition;  // after the seek
    uint32_t secondRead;
    std::vector<ResultCode> allowed;
    // Results.
    ResultCode rc;
    bool outNullOnFailure;
    int32_t read1, read2;
    ResultCode seek;
    uint32_t size;
    std::vector<char> buffer1, buffer2;
  };
  std::vector<Open> opens = {
      {"voice/a", &voiceA_, 100, 10, 2, -1, 2990, 10, {RC_OK, RC_OUT_OF_MEMORY, RC_FILE_OPEN}},
      {voiceBPath_.c_str(), &voiceB_, 700, 0, 0, 1, 0, 5, {RC_OK, RC_OUT_OF_MEMORY, RC_FILE_OPEN}},
      {audioName.c_str(), &audio_, 1200, 200, 1, -1, 1000, 200,
       {RC_OK, RC_OUT_OF_MEMORY, RC_FILE_OPEN, RC_FAILED}},
      {url_.c_str(), &body_, 300, 200, 1, -1, 100, 50, {RC_OK, RC_OUT_OF_MEMORY, RC_SYSTEM}},
  };
  for (Open &open : opens) {
    open.buffer1.assign(open.firstRead, 0);
    open.buffer2.assign(open.secondRead, 0);
  }
  ResultCode start = RC_OK;

  auto runScenario = [&] {
    InterfaceSet set;
    memset(&set, 0, sizeof set);
    start = hostlayer_GetInterfaces(&set, &info);
    if (start != RC_OK) return;
    const IDataStream *table = set.dataStreamInterface;
    for (Open &open : opens) {
      DataStream *stream = reinterpret_cast<DataStream *>(1);
      open.rc = table->Open(set.dataHandle, set.heapHandle, open.name, "rb", &stream);
      open.outNullOnFailure = open.rc == RC_OK || stream == nullptr;
      if (open.rc != RC_OK) continue;
      open.read1 = table->Read(open.buffer1.data(), 1, open.firstRead, stream);
      open.seek = table->Seek(stream, open.seekOffset, open.seekOrigin, open.seekDirection);
      open.read2 = table->Read(open.buffer2.data(), 1, open.secondRead, stream);
      open.size = table->GetSize(stream);
      table->Close(stream);
    }
    hostlayer_ReleaseInterfaces(&set);
  };
  auto checkScenario = [&](long k) {
    EXPECT_TRUE(CodeIn(start, kScanStartCodes)) << "allocation " << k << ": " << CodeText(start);
    if (start != RC_OK) return;
    for (const Open &open : opens) {
      SCOPED_TRACE(open.name);
      bool allowed = false;
      for (ResultCode code : open.allowed) allowed = allowed || open.rc == code;
      EXPECT_TRUE(allowed) << "allocation " << k << ": " << CodeText(open.rc);
      EXPECT_TRUE(open.outNullOnFailure) << "allocation " << k;
      if (open.rc != RC_OK) continue;
      // Whatever opened reads exactly its bytes.
      ASSERT_EQ(open.read1, static_cast<int32_t>(open.firstRead)) << "allocation " << k;
      EXPECT_EQ(std::string(open.buffer1.data(), open.firstRead), open.bytes->substr(0, open.firstRead))
          << "allocation " << k;
      EXPECT_EQ(open.seek, RC_OK) << "allocation " << k;
      ASSERT_EQ(open.read2, static_cast<int32_t>(open.secondRead)) << "allocation " << k;
      EXPECT_EQ(std::string(open.buffer2.data(), open.secondRead),
                open.bytes->substr(open.expectedPosition, open.secondRead))
          << "allocation " << k;
      EXPECT_EQ(open.size, open.bytes->size()) << "allocation " << k;
    }
    // A failed audio copy leaves no temporary file beside ".daf".
    for (const std::string &name : NamesIn(tree_.root()))
      EXPECT_TRUE(name == ".daf" || name[0] != '.') << "allocation " << k << ": " << name;
  };

  runScenario();
  ASSERT_EQ(start, RC_OK);
  for (const Open &open : opens) ASSERT_EQ(open.rc, RC_OK) << open.name;
  checkScenario(0);
  auto describe = [&] {
    std::string text = CodeText(start);
    if (start != RC_OK) return text;
    for (const Open &open : opens) {
      text += "\n" + CodeText(open.rc);
      if (open.rc != RC_OK) continue;
      text += " " + std::to_string(open.read1) + " " + CodeText(open.seek) + " " +
              std::to_string(open.read2) + " " + std::to_string(open.size);
    }
    return text;
  };
  long points = SweepTracedAndNot([&](long) { runScenario(); }, checkScenario, describe);
  Report("opens of a broker id, a path, an audio reference and a URL", points);
}

}  // namespace
}  // namespace hostlayer_test
