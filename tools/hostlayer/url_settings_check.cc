// The settings are read with the layer's own rule (url/url_settings.h), so
// what check calls unusable is what the layer ignores.
#include "url_settings_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "url/url_settings.h"

namespace hostlayer_tool {
namespace {

// Why path cannot serve as a CA file (a readable regular file), or "".
std::string CaFileFault(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return strerror(errno);
  struct stat info;
  std::string fault;
  if (fstat(fd, &info) != 0) {
    fault = strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    fault = "not a regular file";
  } else if (info.st_size == 0) {
    fault = "the file is empty";
  }
  close(fd);
  return fault;
}

// Why path cannot serve as a CA directory (one that can be listed), or "".
std::string CaPathFault(const char *path) {
  DIR *dir = opendir(path);
  if (dir == nullptr) return strerror(errno);
  closedir(dir);
  return "";
}

}  // namespace

void CheckUrlSettings(std::vector<Problem> *problems) {
  hostlayer::UrlSettings settings = hostlayer::ReadUrlSettings();
  for (uint32_t i = 0; i < hostlayer::kUrlNumberCount; ++i) {
    if (settings.invalid[i] == nullptr) continue;
    const hostlayer::UrlNumberRule &rule = hostlayer::kUrlNumberRules[i];
    problems->push_back({"bad-url-setting", rule.variable,
                         std::string("the value \"") + settings.invalid[i] + "\" is not " +
                             rule.meaning + "; the layer ignores it and keeps the default " +
                             std::to_string(rule.defaultValue) + ": correct or unset it"});
  }
  if (settings.caFile != nullptr) {
    std::string fault = CaFileFault(settings.caFile);
    if (!fault.empty()) {
      problems->push_back({"unreadable-ca-file", settings.caFile,
                           "the CA file of " + std::string(hostlayer::kUrlCaFileVariable) +
                               " cannot be used (" + fault +
                               "); every https transfer fails: name a readable PEM file"});
    }
  }
  if (settings.caPath != nullptr) {
    std::string fault = CaPathFault(settings.caPath);
    if (!fault.empty()) {
      problems->push_back({"unreadable-ca-path", settings.caPath,
                           "the CA directory of " + std::string(hostlayer::kUrlCaPathVariable) +
                               " cannot be listed (" + fault +
                               "); its certificates are not trusted: name a readable directory"});
    }
  }
}

}  // namespace hostlayer_tool
