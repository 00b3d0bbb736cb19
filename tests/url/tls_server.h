// An HTTPS server on 127.0.0.1 for the URL tests, with a certificate of a CA
// that it makes for the test: the openssl command's s_server, serving the
// files of its own temporary directory (as bodies, or with kResponses as
// whole HTTP responses, status line and headers included, for a redirect).
// Available() is false (and says why) where the command is missing or
// cannot make the certificates.
#ifndef HOSTLAYER_TESTS_URL_TLS_SERVER_H_
#define HOSTLAYER_TESTS_URL_TLS_SERVER_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace hostlayer_test {

class TlsServer {
 public:
  enum Mode { kFiles, kResponses };
  explicit TlsServer(Mode mode = kFiles) : mode_(mode) {
    const std::string make =
        "cd '" + dir_.path() + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=hostlayer test CA' -keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj '/CN=127.0.0.1' -keyout server.key -out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem && "
        "mkdir anchors && cp ca.pem anchors/ && openssl rehash anchors";
    if (system("command -v openssl >/dev/null 2>&1") != 0) {
      why_ = "the openssl command is not installed";
    } else if (system(("(" + make + ") >/dev/null 2>&1").c_str()) != 0) {
      why_ = "openssl could not make the test CA and certificate";
    } else {
      Launch();
    }
  }
  ~TlsServer() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  TlsServer(const TlsServer &) = delete;
  TlsServer &operator=(const TlsServer &) = delete;

  bool Available() const { return port_ != 0; }
  const std::string &WhyNot() const { return why_; }
  // Serves bytes under "/" + name.
  void Put(const std::string &name, const std::string &bytes) const { dir_.Write(name, bytes); }
  std::string Url(const std::string &name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  // The CA's certificate, and a directory holding it under its hash name.
  std::string CaFile() const { return dir_ / "ca.pem"; }
  std::string CaPath() const { return dir_ / "anchors"; }

 private:
  // Starts s_server on an ephemeral port and reads the port it reports.
  void Launch() {
    const std::string log = dir_ / "server.log";
    pid_t parent = getpid();
    child_ = fork();
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      if (chdir(dir_.path().c_str()) != 0 || !freopen(log.c_str(), "w", stdout) ||
          !freopen("/dev/null", "w", stderr)) {
        _exit(1);
      }
      execlp("openssl", "openssl", "s_server", mode_ == kFiles ? "-WWW" : "-HTTP", "-accept",
             "127.0.0.1:0", "-cert", "server.pem", "-key", "server.key",
             static_cast<char *>(nullptr));
      _exit(1);
    }
    for (int tries = 0; tries < 100 && port_ == 0; ++tries) {
      usleep(50000);
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t at = text.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos) port_ = atoi(text.c_str() + at + 17);
    }
    if (port_ == 0) why_ = "openssl s_server did not start";
  }

  Mode mode_;
  TempDir dir_;
  pid_t child_ = -1;
  int port_ = 0;
  std::string why_;
};

}  // namespace hostlayer_test

#endif  // HOSTLAYER_TESTS_URL_TLS_SERVER_H_
