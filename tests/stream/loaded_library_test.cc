// The built library loaded at run time, as the engine loads it: only the
// start-up entry points are looked up by name, everything else is reached
// through the tables they fill in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hostlayer.h"
#include "stream_fixture.h"

namespace stream_test {
namespace {

using GetInterfacesFn = ResultCode (*)(InterfaceSet *, const InstallInfo *);
using ReleaseInterfacesFn = ResultCode (*)(InterfaceSet *);

// Each test gets a temporary tree with one data file under data/deep and an audio source under
// work/audio, and runs with work as the current directory, because relative names are opened
// against it.
class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ASSERT_FALSE(root_.empty());
    MakeDirs(root_ + "/data/deep");
    WriteFile(root_ + "/data/deep/Voice_En_Base.dat", Pattern(kBaseSize, 5));
    MakeDirs(root_ + "/work/audio");
    WriteFile(root_ + "/work/audio/a.pcm", "audio bytes");
    // The current directory belongs to the whole process, so it is kept here for TearDown to
    // restore.
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    previousDir_ = previous;
    ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);

    // RTLD_NOW makes an unresolved symbol fail here, with dlerror to explain it, instead of at a
    // first call inside a test.
    library_ = dlopen(HOSTLAYER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    getInterfaces_ =
        reinterpret_cast<GetInterfacesFn>(dlsym(library_, "hostlayer_GetInterfaces"));
    releaseInterfaces_ =
        reinterpret_cast<ReleaseInterfacesFn>(dlsym(library_, "hostlayer_ReleaseInterfaces"));
    ASSERT_NE(getInterfaces_, nullptr);
    ASSERT_NE(releaseInterfaces_, nullptr);
  }

  void TearDown() override {
    // TearDown runs even when an ASSERT stops SetUp early, so both the handle and the saved
    // directory may still be unset.
    if (library_ != nullptr) dlclose(library_);
    if (!previousDir_.empty()) EXPECT_EQ(chdir(previousDir_.c_str()), 0);
  }

  // The file of the loaded object that holds address.
  static std::string ObjectOf(const void *address) {
    // dladdr may report the name the object was loaded by, so it is resolved to compare equal to a
    // realpath result; an unresolvable name is returned as it is.
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "<none>";
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
  }

  hostlayer_test::TempDir dir_;  // removed after TearDown has left it
  std::string root_, previousDir_;
  void *library_ = nullptr;
  GetInterfacesFn getInterfaces_ = nullptr;
  ReleaseInterfacesFn releaseInterfaces_ = nullptr;
};

TEST_F(LoadedLibrary, EngineReadsItsDataThroughTheTables) {
  std::string dataDir = root_ + "/data";
  const char *paths[] = {dataDir.c_str()};
  InstallInfo info = hostlayer_test::MakeInstallInfo(paths, 1);
  InterfaceSet set;
  // Zeroed first, so the non-null checks below show that the call filled the set in.
  memset(&set, 0, sizeof set);
  ASSERT_EQ(getInterfaces_(&set, &info), RC_OK);
  const IDataStream *table = set.dataStreamInterface;
  ASSERT_NE(table, nullptr);
  ASSERT_NE(set.dataHandle, nullptr);

  // The table and its slots belong to the loaded library, not to the copy of
  // the layer this test executable carries.
  char library[PATH_MAX];
  ASSERT_NE(realpath(HOSTLAYER_LIBRARY_PATH, library), nullptr);
  EXPECT_EQ(ObjectOf(table), library);
  EXPECT_EQ(ObjectOf(reinterpret_cast<const void *>(table->Open)), library);
  EXPECT_NE(reinterpret_cast<const void *>(table->Open),
            reinterpret_cast<const void *>(&hostlayer_datastream_Open));

  const std::string bytes = Pattern(kBaseSize, 5);
  DataStream *stream = nullptr;
  ASSERT_EQ(table->Open(set.dataHandle, set.heapHandle, kBaseId, "rb", &stream), RC_OK);
  EXPECT_EQ(table->GetSize(stream), kBaseSize);
  // Offset 200 from the start leaves exactly the last 100 of the 300 bytes, which block takes
  // whole.
  ASSERT_EQ(table->Seek(stream, 200, 0, 1), RC_OK);
  char block[100];
  EXPECT_EQ(table->Read(block, 1, sizeof block, stream), 100);
  EXPECT_EQ(std::string(block, sizeof block), bytes.substr(200));
  EXPECT_EQ(table->Error(stream), RC_OK);
  EXPECT_EQ(table->Close(stream), RC_OK);

  ASSERT_EQ(table->Open(set.dataHandle, set.heapHandle, "disk:audio/a.pcm", "rb", &stream),
            RC_OK);
  // 100 items of one byte are asked for, but the source holds 11, so the short count is returned.
  EXPECT_EQ(table->Read(block, 1, sizeof block, stream), 11);
  EXPECT_EQ(std::string(block, 11), "audio bytes");
  EXPECT_EQ(table->Close(stream), RC_OK);

  std::string fileUrl = "file://" + root_ + "/data/deep/Voice_En_Base.dat";
  ASSERT_EQ(table->Open(set.dataHandle, set.heapHandle, fileUrl.c_str(), "rb", &stream), RC_OK);
  EXPECT_EQ(table->GetSize(stream), kBaseSize);
  // For a file URL the refusal comes back as a result code in the unsigned count, not as 0 items
  // written.
  EXPECT_EQ(table->Write("x", 1, 1, stream), static_cast<uint32_t>(RC_NOT_SUPPORTED));
  EXPECT_EQ(table->Close(stream), RC_OK);

  // A non-null marker, so the null check below proves that a failed open clears the pointer.
  stream = reinterpret_cast<DataStream *>(0x5a5a);
  // Without a "." the name is looked up as an id, byte for byte, so upper case misses the
  // registered one.
  EXPECT_EQ(table->Open(set.dataHandle, set.heapHandle, "VOICE/EN/BASE", "rb", &stream),
            RC_NOT_FOUND);
  EXPECT_EQ(stream, nullptr);

  // Must come before TearDown's dlclose, which may unmap the code behind the tables.
  EXPECT_EQ(releaseInterfaces_(&set), RC_OK);
  EXPECT_EQ(set.dataHandle, nullptr);
}

}  // namespace
}  // namespace stream_test
