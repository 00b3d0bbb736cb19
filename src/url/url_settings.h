// The URL settings: what the HOSTLAYER_URL_* variables ask of every transfer
// of a URL stream class. The one rule for reading them, shared by the layer,
// which reads them once when a class is made, and by the hostlayer program,
// which reports a value it cannot use. Inline functions that call only the C
// library, so that the program compiles the same text while the library
// keeps its internals hidden.
//
// Numbers are decimal digits only, within the setting's range; the bound on
// a body's size may end in K, M or G (KiB, MiB, GiB: 64M is 67108864). A
// value that is not a number leaves the default in force, except for the
// bound: one that cannot be read refuses every transfer of the class, as a
// bound that is believed in must never be lifted by a typing error.
#ifndef HOSTLAYER_URL_URL_SETTINGS_H_
#define HOSTLAYER_URL_URL_SETTINGS_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace hostlayer {

// The numeric settings, in the order of kUrlNumberRules.
enum UrlNumber : uint32_t {
  kUrlConnectTimeout,
  kUrlStallTimeout,
  kUrlFollow,
  kUrlMaxBytes,
  kUrlNumberCount,
};

struct UrlNumberRule {
  const char *variable;
  uint32_t defaultValue;
  uint32_t largest;
  const char *meaning;  // what a valid value is, for the person who set it
  bool sizeSuffixes;    // K, M and G are read
  bool failsClosed;     // a value that cannot be read refuses every transfer
};

// libcurl keeps a timeout in milliseconds in a long: 2147483 seconds is the
// most that a 32-bit long carries. A body's size is a 32-bit count.
constexpr UrlNumberRule kUrlNumberRules[kUrlNumberCount] = {
    {"HOSTLAYER_URL_CONNECT_TIMEOUT", 30, 2147483, "a whole number of seconds from 0 to 2147483",
     false, false},
    {"HOSTLAYER_URL_STALL_TIMEOUT", 60, 2147483, "a whole number of seconds from 0 to 2147483",
     false, false},
    {"HOSTLAYER_URL_FOLLOW", 0, 2147483647, "a whole number of redirects from 0 to 2147483647",
     false, false},
    {"HOSTLAYER_URL_MAX_BYTES", 0, 4294967295u,
     "a whole number of bytes from 0 to 4294967295, or of KiB, MiB or GiB with K, M or G (64M)",
     true, true},
};

// What holds a body's size when the setting asks for less or for nothing:
// the largest content a 32-bit size can hold, and where the heap cannot give
// a block that large (a 32-bit process: glibc refuses every block of 2 GiB
// or more), the largest block it can, a little under 2 GiB.
enum BodyBoundSource : uint32_t {
  kBoundSetting,
  kBoundContentSize,
  kBoundLargestBlock,
};

constexpr uint64_t kLargestBlock =
    PTRDIFF_MAX >= UINT32_MAX ? UINT32_MAX : (static_cast<uint64_t>(PTRDIFF_MAX) + 1) - (128u << 10);

// Why a body over the bound of source fails, for the person reading it.
constexpr const char *kBodyBoundReasons[] = {
    "the body is larger than the largest allowed",
    "the body is larger than the largest content a 32-bit size can hold",
    "the body is larger than the largest block this platform's heap can give",
};

constexpr const char *kUrlCaFileVariable = "HOSTLAYER_URL_CA_FILE";
constexpr const char *kUrlCaPathVariable = "HOSTLAYER_URL_CA_PATH";
constexpr const char *kUrlProxyVariable = "HOSTLAYER_URL_PROXY";

struct UrlSettings {
  // Indexed by UrlNumber. Connect timeout: 0 keeps libcurl's own; stall
  // timeout: 0 never; follow: 0 follows none; max bytes: 0 asks for no bound
  // of its own (BodyBound holds all the same).
  uint32_t numbers[kUrlNumberCount];
  // The text of a variable that is set to something that is not a number,
  // else null.
  const char *invalid[kUrlNumberCount];
  // The setting whose value cannot be read and whose rule fails closed, or
  // null: while set, every transfer of the class is refused.
  const char *refusedBy;
  // Borrowed from the environment, so used before it changes. An unset or
  // empty CA setting is null: the system's store holds.
  const char *caFile;
  const char *caPath;
  // Null: libcurl follows the proxy variables of the environment. Empty: no
  // proxy for any URL. Otherwise the proxy's URL.
  const char *proxy;
};

// The value of text, when it is a number no larger than largest; with
// sizeSuffixes one last K, M or G multiplies it by 1024, 1024^2 or 1024^3.
inline bool ParseUrlNumber(const char *text, uint32_t largest, uint32_t *outValue,
                           bool sizeSuffixes = false) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    if (value > largest) return false;
  }
  if (*text != '\0') {
    const char *units = "KMG";
    const char *unit = sizeSuffixes && text[1] == '\0' ? strchr(units, *text) : nullptr;
    if (unit == nullptr || *unit == '\0') return false;
    value <<= 10 * (unit - units + 1);
    if (value > largest) return false;
  }
  *outValue = static_cast<uint32_t>(value);
  return true;
}

// The bound on a body's size that holds under settings, and where it comes
// from.
inline uint32_t BodyBound(const UrlSettings &settings, BodyBoundSource *outSource) {
  uint64_t asked = settings.numbers[kUrlMaxBytes];
  uint64_t platform = kLargestBlock;
  BodyBoundSource source = platform < UINT32_MAX ? kBoundLargestBlock : kBoundContentSize;
  if (asked != 0 && asked <= platform) {
    platform = asked;
    source = kBoundSetting;
  }
  *outSource = source;
  return static_cast<uint32_t>(platform);
}

inline const char *NonEmpty(const char *text) {
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// The settings as the environment gives them now.
inline UrlSettings ReadUrlSettings() {
  UrlSettings settings = {};
  for (uint32_t i = 0; i < kUrlNumberCount; ++i) {
    const UrlNumberRule &rule = kUrlNumberRules[i];
    const char *text = getenv(rule.variable);
    settings.numbers[i] = rule.defaultValue;
    if (text != nullptr &&
        !ParseUrlNumber(text, rule.largest, &settings.numbers[i], rule.sizeSuffixes)) {
      settings.invalid[i] = text;
      if (rule.failsClosed && settings.refusedBy == nullptr) settings.refusedBy = rule.variable;
    }
  }
  settings.caFile = NonEmpty(getenv(kUrlCaFileVariable));
  settings.caPath = NonEmpty(getenv(kUrlCaPathVariable));
  settings.proxy = getenv(kUrlProxyVariable);
  return settings;
}

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_URL_SETTINGS_H_
