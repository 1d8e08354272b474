#include "lighttpd.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "broker.h"

namespace testing_support {

const char *const kLighttpdBody = R"({"resultCode":"0","from":"lighttpd"})";

namespace {
constexpr const char *kRealm = "gateway";
}

Lighttpd::Lighttpd(const std::string &user, const std::string &password, bool tls) : tls_(tls) {
  const std::string dir = dir_.path();
  if (tls_) {
    const std::string openssl = find_program("openssl") + " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout '" + dir + "/key.pem' -out '" + dir +
                                "/cert.pem' >'" + dir + "/openssl.log' 2>&1";
    if (std::system(openssl.c_str()) != 0)
      throw std::runtime_error("openssl could not make a certificate: " + read_file(dir + "/openssl.log"));
  }
  // htdigest reads the password twice from its input when that is no terminal.
  const std::string command = find_program("htdigest") + " -c '" + dir + "/htdigest' " + kRealm + " '" + user +
                              "' >/dev/null 2>&1";
  FILE *htdigest = popen(command.c_str(), "w");
  if (!htdigest) throw std::runtime_error("cannot run htdigest");
  std::fprintf(htdigest, "%s\n%s\n", password.c_str(), password.c_str());
  if (pclose(htdigest) != 0) throw std::runtime_error("htdigest failed");

  mkdir((dir + "/www").c_str(), 0755);
  const std::string script = dir_.write("www/answer.cgi",
                                        "#!/bin/sh\n"
                                        "cat > '" + dir + "/body'\n"
                                        "printf '%s' \"$CONTENT_TYPE\" > '" + dir + "/content-type'\n"
                                        "printf 'Status: 200\\r\\nContent-Type: application/json\\r\\n\\r\\n'\n"
                                        "if [ -f '" + dir + "/answer' ]; then cat '" + dir + "/answer'\n"
                                        "else printf '%s' '" + std::string(kLighttpdBody) + "'; fi\n");
  chmod(script.c_str(), 0755);

  port_ = free_port("127.0.0.1");
  std::ofstream conf(dir + "/lighttpd.conf");
  conf << "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_cgi\", \"mod_accesslog\")\n"
       << "server.document-root = \"" << dir << "/www\"\n"
       << "server.bind = \"127.0.0.1\"\n"
       << "server.port = " << port_ << "\n"
       << "server.errorlog = \"" << dir << "/error.log\"\n"
       << "accesslog.filename = \"" << dir << "/access.log\"\n"
       << "accesslog.format = \"%m %>s\"\n"
       << "auth.backend = \"htdigest\"\n"
       << "auth.backend.htdigest.userfile = \"" << dir << "/htdigest\"\n"
       << "auth.require = (\"/\" => (\"method\" => \"digest\", \"realm\" => \"" << kRealm
       << "\", \"require\" => \"valid-user\"))\n"
       << "cgi.assign = (\".cgi\" => \"\")\n";
  if (tls_)
    conf << "server.modules += (\"mod_openssl\")\n"
         << "ssl.engine = \"enable\"\n"
         // lighttpd 1.4.69 drops a Digest POST whose probe went over HTTP/2
         // ("Empty reply from server"); the tests are about trust, not h2.
         << "server.feature-flags = (\"server.h2proto\" => \"disable\")\n"
         << "ssl.pemfile = \"" << dir << "/cert.pem\"\n"
         << "ssl.privkey = \"" << dir << "/key.pem\"\n";
  conf.close();

  pid_ = spawn({find_program("lighttpd"), "-D", "-f", dir + "/lighttpd.conf"}, dir + "/lighttpd.log");
  if (!poll_until([&] { return port_open("127.0.0.1", port_); }, 10000ms)) {
    stop_process(pid_);
    pid_ = -1;
    throw std::runtime_error("lighttpd did not start: " + read_file(dir + "/lighttpd.log") +
                             read_file(dir + "/error.log"));
  }
}

Lighttpd::~Lighttpd() { stop_process(pid_); }

std::string Lighttpd::url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + "/answer.cgi"; }
std::string Lighttpd::body() const { return read_file(dir_.file("body")); }
std::string Lighttpd::content_type() const { return read_file(dir_.file("content-type")); }
void Lighttpd::set_answer(const std::string &body) const { dir_.write("answer", body); }
std::string Lighttpd::access_log() const { return read_file(dir_.file("access.log")); }

}  // namespace testing_support
