// The settings are read with the layer's own rule (url/url_settings.h), so
// what check calls unusable is what the layer ignores or refuses. A CA file
// or directory is looked at as a transfer will load it: a file must hold at
// least one PEM certificate whose DER structure reads and no block that does
// not read (the TLS library then loads none of it), a directory at least
// one hash-named link (such as 5ed36f99.0) to such a file, which is how the
// TLS library finds a directory's certificates.
#include "url_settings_check.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "quote.h"
#include "url/url_settings.h"

namespace hostlayer_tool {
namespace {

// A CA file larger than this is not read whole (no real bundle comes near).
constexpr off_t kLargestCaFile = 64 << 20;

std::string Shown(const char *text) { return WithoutSecrets(text); }

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The bytes of a PEM body, or false when it is not base64.
bool DecodeBase64(const std::string &text, std::string *out) {
  uint32_t bits = 0;
  int count = 0;
  bool padded = false;
  for (char c : text) {
    if (isspace(static_cast<unsigned char>(c))) continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    int value = Base64Value(c);
    if (value < 0 || padded) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return !out->empty();
}

// The length of the DER element at der[at], with its header, or 0.
size_t DerElement(const std::string &der, size_t at, unsigned char tag) {
  if (at + 2 > der.size() || static_cast<unsigned char>(der[at]) != tag) return 0;
  size_t length = static_cast<unsigned char>(der[at + 1]);
  size_t header = 2;
  if (length & 0x80) {
    size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || at + 2 + bytes > der.size()) return 0;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(der[at + 2 + i]);
    header += bytes;
  }
  return at + header + length <= der.size() ? header + length : 0;
}

// Whether der is a certificate's structure: a SEQUENCE filling it whole
// that opens with the SEQUENCE of its signed part.
bool LooksLikeCertificate(const std::string &der) {
  size_t whole = DerElement(der, 0, 0x30);
  if (whole == 0 || whole != der.size()) return false;
  unsigned char first = static_cast<unsigned char>(der[1]);
  size_t header = first & 0x80 ? 2 + (first & 0x7F) : 2;
  return DerElement(der, header, 0x30) != 0;
}

// What of text reads as the TLS library reads a PEM file: each block runs
// from a "-----BEGIN NAME-----" line to the next line that starts with
// "-----", which must be its "-----END NAME-----"; a certificate block must
// hold a certificate. Text outside blocks is passed over.
struct PemReading {
  int certificates = 0;
  bool broken = false;  // a block is cut short or a certificate block damaged
};

bool IsCertificateBlock(const std::string &name) {
  return name == "CERTIFICATE" || name == "TRUSTED CERTIFICATE" || name == "X509 CERTIFICATE";
}

PemReading ReadPem(const std::string &text) {
  static const char kBegin[] = "-----BEGIN ";
  static const char kDashes[] = "-----";
  PemReading reading;
  for (size_t at = 0; at < text.size();) {
    size_t lineEnd = text.find('\n', at);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    std::string line = text.substr(at, lineEnd - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = lineEnd + 1;
    if (line.compare(0, sizeof kBegin - 1, kBegin) != 0 || line.size() < sizeof kBegin + 4 ||
        line.compare(line.size() - 5, 5, kDashes) != 0) {
      continue;
    }
    const std::string name = line.substr(sizeof kBegin - 1, line.size() - sizeof kBegin - 4);
    size_t body = at;
    size_t stop = body;
    while (stop < text.size() && text.compare(stop, 5, kDashes) != 0) {
      size_t next = text.find('\n', stop);
      stop = next == std::string::npos ? text.size() : next + 1;
    }
    const std::string end = "-----END " + name + "-----";
    if (stop >= text.size() || text.compare(stop, end.size(), end) != 0) {
      reading.broken = true;  // the line that ends it may begin the next block
      at = stop;
      continue;
    }
    if (IsCertificateBlock(name)) {
      std::string der;
      if (DecodeBase64(text.substr(body, stop - body), &der) && LooksLikeCertificate(der)) {
        ++reading.certificates;
      } else {
        reading.broken = true;
      }
    }
    at = stop + end.size();
  }
  return reading;
}

// Why path cannot serve as a CA file (a readable regular file with at least
// one certificate, and, as the TLS library loads a CA file whole or not at
// all, with whole: no block in it cut short or damaged), or "".
std::string CaFileFault(const char *path, bool whole) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return strerror(errno);
  struct stat info;
  std::string fault;
  std::string text;
  if (fstat(fd, &info) != 0) {
    fault = strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    fault = "not a regular file";
  } else if (info.st_size == 0) {
    fault = "the file is empty";
  } else if (info.st_size > kLargestCaFile) {
    fault = "the file is larger than any certificate bundle";
  } else {
    char block[65536];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(got));
    if (got < 0) fault = strerror(errno);
  }
  close(fd);
  if (!fault.empty()) return fault;
  PemReading reading = ReadPem(text);
  if (reading.certificates == 0) {
    fault = "no certificate in it can be read: a PEM file of BEGIN CERTIFICATE blocks is expected "
            "(a DER file must be converted, a cut-short one replaced)";
  } else if (whole && reading.broken) {
    fault = "a block in it is cut short or damaged, and the TLS library then loads none of its "
            "certificates: replace or remove that block";
  }
  return fault;
}

// Whether name is a hash link's: eight hex digits, a dot and a number.
bool IsHashName(const char *name) {
  for (int i = 0; i < 8; ++i) {
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  if (name[8] != '.' || !isdigit(static_cast<unsigned char>(name[9]))) return false;
  for (const char *p = name + 10; *p != '\0'; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// Why path cannot serve as a CA directory (one that can be listed and holds
// a hash link to a usable certificate file), or "".
std::string CaPathFault(const char *path) {
  DIR *dir = opendir(path);
  if (dir == nullptr) return strerror(errno);
  bool linked = false, usable = false;
  while (!usable) {
    dirent *entry = readdir(dir);
    if (entry == nullptr) break;
    if (!IsHashName(entry->d_name)) continue;
    linked = true;
    // A directory's file is read certificate by certificate when a
    // verification looks for it: one good certificate serves.
    usable = CaFileFault((std::string(path) + "/" + entry->d_name).c_str(), false).empty();
  }
  closedir(dir);
  if (usable) return "";
  return linked ? "no hash-named file in it holds a certificate that can be read"
                : "it has no hash-named links to certificates (such as 5ed36f99.0): run "
                  "openssl rehash on it";
}

}  // namespace

void CheckUrlSettings(std::vector<Problem> *problems) {
  hostlayer::UrlSettings settings = hostlayer::ReadUrlSettings();
  for (uint32_t i = 0; i < hostlayer::kUrlNumberCount; ++i) {
    if (settings.invalid[i] == nullptr) continue;
    const hostlayer::UrlNumberRule &rule = hostlayer::kUrlNumberRules[i];
    std::string consequence =
        rule.failsClosed ? "the layer refuses every URL open until it is corrected or unset"
                         : "the layer ignores it and keeps the default " +
                               std::to_string(rule.defaultValue) + ": correct or unset it";
    problems->push_back({"bad-url-setting", rule.variable,
                         "the value \"" + Shown(settings.invalid[i]) + "\" is not " +
                             rule.meaning + "; " + consequence});
  }
  if (settings.caFile != nullptr) {
    std::string fault = CaFileFault(settings.caFile, true);
    if (!fault.empty()) {
      problems->push_back({"unusable-ca-file", Shown(settings.caFile),
                           "the CA file of " + std::string(hostlayer::kUrlCaFileVariable) +
                               " cannot be used (" + fault +
                               "); every https transfer fails: name a readable PEM file"});
    }
  }
  if (settings.caPath != nullptr) {
    std::string fault = CaPathFault(settings.caPath);
    if (!fault.empty()) {
      problems->push_back({"unusable-ca-path", Shown(settings.caPath),
                           "the CA directory of " + std::string(hostlayer::kUrlCaPathVariable) +
                               " cannot be used (" + fault +
                               "); its certificates are not trusted: name a directory of "
                               "hash-named certificates"});
    }
  }
}

}  // namespace hostlayer_tool
