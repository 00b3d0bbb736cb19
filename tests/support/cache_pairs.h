// Numbered pairs of cache files for tests of the store's commit: pair k has
// a header that names k and a list whose length and lines differ from one
// k to the next, so that a pair read back tells which store made it, or
// that it is of no one store.
#ifndef HOSTLAYER_TESTS_SUPPORT_CACHE_PAIRS_H_
#define HOSTLAYER_TESTS_SUPPORT_CACHE_PAIRS_H_

#include <signal.h>
#include <string.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "hostlayer.h"
#include "support/child_process.h"
#include "support/start_up.h"

namespace hostlayer_test {

struct StoredPair {
  std::string header, list;
};

inline StoredPair PairOfStore(int k) {
  StoredPair pair = {"store " + std::to_string(k) + ";", ""};
  for (int i = 0; i < 40 + 37 * (k % 5); ++i)
    pair.list += "s" + std::to_string(k) + "/" + std::to_string(i) + "\t/data/" +
                 std::to_string(k) + "/entry_" + std::to_string(i) + ".dat\r\n";
  return pair;
}

// Stores pair k through the layer, from a chain over the test's strings.
inline ResultCode StorePair(int k, const std::string &header, const std::string &list) {
  StoredPair pair = PairOfStore(k);
  std::vector<std::string> ids, paths;
  for (size_t start = 0; start < pair.list.size();) {
    size_t tab = pair.list.find('\t', start), end = pair.list.find("\r\n", tab);
    ids.push_back(pair.list.substr(start, tab - start));
    paths.push_back(pair.list.substr(tab + 1, end - tab - 1));
    start = end + 2;
  }
  std::vector<FileEntry> chain(ids.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    chain[i] = FileEntry{};
    chain[i].brokerId = &ids[i][0];
    chain[i].fullPath = &paths[i][0];
    chain[i].next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
  }
  return hostlayer_data_StoreDataFiles(pair.header.c_str(), chain.empty() ? nullptr : &chain[0],
                                       nullptr, nullptr, header.c_str(), list.c_str());
}

// The store among 0..stores-1 whose pair both texts are, or -1.
inline int StoreOfPair(const std::string &header, const std::string &list, int stores) {
  for (int k = 0; k < stores; ++k) {
    StoredPair pair = PairOfStore(k);
    if (header == pair.header && list == pair.list) return k;
  }
  return -1;
}

// The store whose pair a start-up from the cache files read: -1 for a pair
// of no one store, -2 for a start-up that failed.
inline int StoreOfStartUp(const std::string &header, const std::string &list, int stores) {
  InstallInfo cached = MakeInstallInfo(nullptr, 0, header.c_str(), list.c_str());
  InterfaceSet set;
  memset(&set, 0, sizeof set);
  if (hostlayer_GetInterfaces(&set, &cached) != RC_OK) return -2;
  std::string listText;
  for (const FileEntry *entry = set.dataHandle->fileList; entry != nullptr; entry = entry->next)
    listText += std::string(entry->brokerId) + "\t" + entry->fullPath + "\r\n";
  const char *headerText = set.dataHandle->brokerHeader;
  int k = StoreOfPair(headerText != nullptr ? headerText : "", listText, stores);
  hostlayer_ReleaseInterfaces(&set);
  return k;
}

// Forks a process that stores pairs 1..stores-1 on header and list in turn,
// pauseUs apart, for ever, and returns once its first store stands (-1
// when it could not start or never stored; the caller kills it).
inline pid_t StartStoringWriter(const std::string &header, const std::string &list, int stores,
                                long pauseUs) {
  int started[2];
  if (pipe(started) != 0) return -1;
  pid_t writer = fork();
  if (writer == 0) {
    close(started[0]);
    for (int k = 1;; k = k % (stores - 1) + 1) {
      StorePair(k, header, list);
      if (started[1] >= 0) {
        ssize_t ignored = write(started[1], "s", 1);
        (void)ignored;
        close(started[1]);
        started[1] = -1;
      }
      struct timespec pause = {0, pauseUs * 1000};
      if (pauseUs > 0) nanosleep(&pause, nullptr);
    }
  }
  close(started[1]);
  char first = 0;
  bool stored = writer > 0 && read(started[0], &first, 1) == 1;
  close(started[0]);
  if (writer > 0 && !stored) {
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
  }
  return stored ? writer : -1;
}

// Two processes storing pairs on one pair of files in turn, rounds each,
// through spellings[w] + "/h" and "/l" (each first runs arm), each reading
// back after every store: for each, how many stores failed plus how many
// read-backs were not one store's pair (kChildLost: no report came).
inline std::vector<uint32_t> TwoWritersInTurn(const std::string spellings[2],
                                              const std::function<void()> &arm, int rounds,
                                              int stores) {
  std::vector<uint32_t> failures(2, kChildLost);
  int reports[2] = {-1, -1};
  pid_t writers[2] = {-1, -1};
  for (int w = 0; w < 2; ++w) {
    int ends[2];
    if (pipe(ends) != 0) break;
    writers[w] = fork();
    if (writers[w] == 0) {
      close(ends[0]);
      arm();
      uint32_t failed = 0;
      std::string header = spellings[w] + "/h", list = spellings[w] + "/l";
      for (int round = 0; round < rounds; ++round) {
        if (StorePair(w * 3 + round % 3, header, list) != RC_OK) ++failed;
        if (StoreOfStartUp(header, list, stores) < 0) ++failed;
      }
      ssize_t ignored = write(ends[1], &failed, sizeof failed);
      (void)ignored;
      _exit(0);
    }
    close(ends[1]);
    reports[w] = ends[0];
  }
  for (int w = 0; w < 2; ++w) {
    if (reports[w] < 0) continue;
    if (read(reports[w], &failures[w], sizeof failures[w]) != sizeof failures[w])
      failures[w] = kChildLost;
    close(reports[w]);
    if (writers[w] > 0) waitpid(writers[w], nullptr, 0);
  }
  return failures;
}

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_SUPPORT_CACHE_PAIRS_H_
