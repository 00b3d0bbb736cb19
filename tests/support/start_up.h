// Starting the layer in a test: the one InstallInfo builder, a start-up that
// is released at once, and one that is released at the end of its scope.
#ifndef HOSTLAYER_TESTS_SUPPORT_START_UP_H_
#define HOSTLAYER_TESTS_SUPPORT_START_UP_H_

#include <string.h>

#include "hostlayer.h"

namespace hostlayer_test {

// The install information of a start-up by scan of pathCount directories
// (none: from the cache files), with either cache file null for none.
inline InstallInfo MakeInstallInfo(const char **paths = nullptr, uint16_t pathCount = 0,
                                   const char *headerFile = nullptr,
                                   const char *listFile = nullptr, uint32_t flags = 0) {
  InstallInfo info;
  memset(&info, 0, sizeof info);
  info.fmtVersion = HOSTLAYER_FORMAT_VERSION;
  info.pathCount = pathCount;
  info.paths = paths;
  info.headerFilePath = headerFile;
  info.listFilePath = listFile;
  info.flags = flags;
  return info;
}

// A start-up of the layer into a zero-filled set, released by the destructor
// or an earlier Release (a failed start-up leaves nothing to release).
class ScopedLayer {
 public:
  explicit ScopedLayer(const InstallInfo &info)
      : rc_(hostlayer_GetInterfaces(&set_, &info)), live_(rc_ == RC_OK) {}
  ~ScopedLayer() { Release(); }
  ScopedLayer(const ScopedLayer &) = delete;
  ScopedLayer &operator=(const ScopedLayer &) = delete;

  ResultCode rc() const { return rc_; }
  InterfaceSet &set() { return set_; }
  DataClass *data() const { return set_.dataHandle; }
  const IDataStream *table() const { return set_.dataStreamInterface; }
  void Release() {
    if (live_) hostlayer_ReleaseInterfaces(&set_);
    live_ = false;
  }

 private:
  InterfaceSet set_ = {};
  ResultCode rc_;
  bool live_;
};

// Starts the layer and releases it at once: a start-up by scan that writes
// the cache files for the next one. Gives the start-up's code.
inline ResultCode StartAndRelease(const InstallInfo &info) {
  ScopedLayer layer(info);
  return layer.rc();
}

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_START_UP_H_
