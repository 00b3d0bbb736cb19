// The URL settings: what the HOSTLAYER_URL_* variables ask of every transfer
// of a URL stream class. The one rule for reading them, shared by the layer,
// which reads them once when a class is made, and by the hostlayer program,
// which reports a value it cannot use. Inline functions that call only the C
// library, so that the program compiles the same text while the library
// keeps its internals hidden.
//
// Numbers are decimal digits only, within the setting's range; anything else
// is not a number and leaves the default in force.
#ifndef HOSTLAYER_URL_URL_SETTINGS_H_
#define HOSTLAYER_URL_URL_SETTINGS_H_

#include <stdint.h>
#include <stdlib.h>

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
};

// libcurl keeps a timeout in milliseconds in a long: 2147483 seconds is the
// most that a 32-bit long carries. A body's size is a 32-bit count.
constexpr UrlNumberRule kUrlNumberRules[kUrlNumberCount] = {
    {"HOSTLAYER_URL_CONNECT_TIMEOUT", 30, 2147483, "a whole number of seconds from 0 to 2147483"},
    {"HOSTLAYER_URL_STALL_TIMEOUT", 60, 2147483, "a whole number of seconds from 0 to 2147483"},
    {"HOSTLAYER_URL_FOLLOW", 0, 2147483647, "a whole number of redirects from 0 to 2147483647"},
    {"HOSTLAYER_URL_MAX_BYTES", 0, 4294967295u, "a whole number of bytes from 0 to 4294967295"},
};

constexpr const char *kUrlCaFileVariable = "HOSTLAYER_URL_CA_FILE";
constexpr const char *kUrlCaPathVariable = "HOSTLAYER_URL_CA_PATH";
constexpr const char *kUrlProxyVariable = "HOSTLAYER_URL_PROXY";

struct UrlSettings {
  // Indexed by UrlNumber. Connect timeout: 0 keeps libcurl's own; stall
  // timeout: 0 never; follow: 0 follows none; max bytes: 0 bounds nothing.
  uint32_t numbers[kUrlNumberCount];
  // The text of a variable that is set to something that is not a number,
  // else null.
  const char *invalid[kUrlNumberCount];
  // Borrowed from the environment, so used before it changes. An unset or
  // empty CA setting is null: the system's store holds.
  const char *caFile;
  const char *caPath;
  // Null: libcurl follows the proxy variables of the environment. Empty: no
  // proxy for any URL. Otherwise the proxy's URL.
  const char *proxy;
};

// The value of text, when it is a number no larger than largest.
inline bool ParseUrlNumber(const char *text, uint32_t largest, uint32_t *outValue) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    if (value > largest) return false;
  }
  *outValue = static_cast<uint32_t>(value);
  return true;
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
    if (text != nullptr && !ParseUrlNumber(text, rule.largest, &settings.numbers[i])) {
      settings.invalid[i] = text;
    }
  }
  settings.caFile = NonEmpty(getenv(kUrlCaFileVariable));
  settings.caPath = NonEmpty(getenv(kUrlCaPathVariable));
  settings.proxy = getenv(kUrlProxyVariable);
  return settings;
}

}  // namespace hostlayer

#endif  // HOSTLAYER_URL_URL_SETTINGS_H_
