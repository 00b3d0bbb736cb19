// The one rule of what may be shown of a text that can quote URLs: the
// user information of every URL-like word goes, with or without a scheme;
// a URL's query and fragment keep their keys only.
#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Text(const char *text) {
  std::string shown;
  hostlayer::RedactText(text, [&](const char *b, const char *e) { shown.append(b, e); });
  return shown;
}

std::string Url(const char *url) {
  std::string shown;
  hostlayer::RedactUrl(url, url + strlen(url), true,
                       [&](const char *b, const char *e) { shown.append(b, e); });
  return shown;
}

TEST(RedactTest, TextLosesTheUserInformationOfEveryUrlLikeWord) {
  struct Case {
    const char *text;
    const char *shown;
  };
  const Case cases[] = {
      // libcurl's own quotes of a proxy it refuses
      {"Unsupported proxy syntax in 'http://puser:Pr0xyPw@127.0.0.1:99999'",
       "Unsupported proxy syntax in 'http://127.0.0.1:99999'"},
      {"Unsupported proxy scheme for 'gopher://puser:Pr0xyPw@127.0.0.1:3128'",
       "Unsupported proxy scheme for 'gopher://127.0.0.1:3128'"},
      {"proxy \"puser:Pr0xyPw@127.0.0.1:3128\" refused", "proxy \"127.0.0.1:3128\" refused"},
      {"puser:Pr0xyPw@127.0.0.1:3128", "127.0.0.1:3128"},
      {"a password with an at: http://u:p@ss@h/x", "a password with an at: http://h/x"},
      {"a query: https://h/p?token=abc&x#frag", "a query: https://h/p?token=...&x#..."},
      {"two: http://a:b@h1/ and c:d@h2", "two: http://h1/ and h2"},
      // passwords written as they are, which libcurl refuses and quotes
      {"in 'http://u:Pr0x/yPw@127.0.0.1:3128'", "in 'http://...@127.0.0.1:3128'"},
      {"in 'http://u:Pr0x?yPw@127.0.0.1:3128'", "in 'http://...@127.0.0.1:3128'"},
      {"in 'http://u:Pr0x#yPw@127.0.0.1:3128'", "in 'http://...@127.0.0.1:3128'"},
      {"in 'http://u:Pr0x yPw@127.0.0.1:3128'", "in 'http://127.0.0.1:3128'"},
      {"in 'http://u:Pr0x'yPw@127.0.0.1:99999'", "in 'http://127.0.0.1:99999'"},
      {"in 'u:Pr0x/yPw@127.0.0.1:3128' refused", "in '...@127.0.0.1:3128' refused"},
      {"in 'http://u:Pr0x@[::1]:3128'", "in 'http://[::1]:3128'"},
      {"'a' and 'b'", "'a' and 'b'"},
      // a path that ends as a proxy's password would: dropped, and marked
      {"http://[::1]:80/x@y", "http://...@y"},
      {"http://h:8443/@team/x", "http://h:8443/@team/x"},
      // words that are no authority keep their '@'
      {"/data/dir@2/file.dat", "/data/dir@2/file.dat"},
      {"http://h/path@x?q", "http://h/path@x?q"},
      {"Could not resolve host: example.com", "Could not resolve host: example.com"},
      {"a?b=c without a scheme keeps its query", "a?b=c without a scheme keeps its query"},
      {"", ""},
      {"  blanks\tand\nlines  ", "  blanks\tand\nlines  "},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(Text(test.text), test.shown);
  }
}

TEST(RedactTest, AUrlLosesUserInformationAndTheValuesOfItsQuery) {
  struct Case {
    const char *url;
    const char *shown;
  };
  const Case cases[] = {
      {"http://user:secret@127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"user:secret@127.0.0.1:3128", "127.0.0.1:3128"},
      {"https://h/x?a=1&b&c=2#f", "https://h/x?a=...&b&c=...#..."},
      {"https://h/x?#", "https://h/x?#"},
      {"file:///tmp/a b", "file:///tmp/a b"},
      {"http://u:Pr0x/yPw@127.0.0.1:3128", "http://...@127.0.0.1:3128"},
      {"u:Pr0x?yPw@127.0.0.1:3128", "...@127.0.0.1:3128"},
      {"http://u:12/34@127.0.0.1:3128", "http://...@127.0.0.1:3128"},
      {"http://u:my pass@127.0.0.1", "http://127.0.0.1"},
      {"https://h:8443/@team/x?k=v", "https://h:8443/@team/x?k=..."},
      {"https://[::1]:8443/a@b/c", "https://[::1]:8443/a@b/c"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.url);
    EXPECT_EQ(Url(test.url), test.shown);
  }
}

}  // namespace
