// The list reader's line facts: the scan of a text whose end is known gives
// what the scan of a NUL-terminated text gives, and the line count taken in
// pieces gives what it gives over the whole text.
#include "data/line_scan.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

namespace {

using hostlayer::FindFeed;
using hostlayer::LineCounter;
using hostlayer::LineCounts;
using hostlayer::LineMarks;
using hostlayer::ScanLine;

// Random bytes, mostly the ones the rules look at.
std::string RandomText(std::mt19937 &random, size_t length) {
  const char bytes[] = {'a', 'a', 'a', ' ', '\t', '\r', '\n', '\0'};
  std::string text(length, 'a');
  for (char &c : text) c = bytes[random() % sizeof bytes];
  return text;
}

TEST(LineScan, TheBoundedScanFindsWhatTheScanToTheNulFinds) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    // A heap block of the text's size and its NUL, so that a read past the
    // NUL is an error to the address checker.
    std::string text = RandomText(random, random() % 120);
    std::unique_ptr<char[]> block(new char[text.size() + 1]);
    memcpy(block.get(), text.data(), text.size());
    block[text.size()] = '\0';
    const char *limit = block.get() + text.size();
    for (const char *start = block.get(); start <= limit; ++start) {
      LineMarks bounded = ScanLine(start, limit), plain = ScanLine(start);
      ASSERT_EQ(bounded.end, plain.end) << round << " at " << start - block.get();
      ASSERT_EQ(bounded.tab, plain.tab) << round << " at " << start - block.get();
      const char *feed = static_cast<const char *>(memchr(start, '\n', size_t(limit - start)));
      ASSERT_EQ(FindFeed(start, limit), feed) << round << " at " << start - block.get();
    }
  }
}

TEST(LineScan, CountingInPiecesCountsTheWholeText) {
  struct Case {
    std::string text;
    uint32_t feeds, holding;
  } cases[] = {
      {"", 0, 0},           {"a", 0, 1},          {"\n", 1, 0},         {" \r\t", 0, 0},
      {"a\r\n\r\n", 2, 1},  {" \t\r\nb\n", 2, 1}, {"\n\n x", 2, 1},     {"a\nb\nc", 2, 3},
  };
  for (const Case &c : cases) {
    LineCounter whole;
    whole.Add(c.text.data(), c.text.size());
    EXPECT_EQ(whole.Finish().feeds, c.feeds) << testing::PrintToString(c.text);
    EXPECT_EQ(whole.Finish().holding, c.holding) << testing::PrintToString(c.text);
  }
  std::mt19937 random(11);
  for (int round = 0; round < 500; ++round) {
    std::string text = RandomText(random, random() % 400);
    LineCounter whole, pieces;
    whole.Add(text.data(), text.size());
    for (size_t at = 0; at < text.size();) {
      size_t piece = std::min<size_t>(text.size() - at, random() % 24);
      pieces.Add(text.data() + at, piece);
      at += piece;
    }
    LineCounts expected = whole.Finish(), got = pieces.Finish();
    ASSERT_EQ(got.feeds, expected.feeds) << testing::PrintToString(text);
    ASSERT_EQ(got.holding, expected.holding) << testing::PrintToString(text);
  }
}

}  // namespace
