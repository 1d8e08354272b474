#include "server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.h"

namespace testing_support {

namespace {

// Created with its final mode, so that a key file is never readable by
// others, not even for a moment.
std::string write_file(const std::string &path, const std::string &content, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = close(fd) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string mosquitto_conf(const std::string &dir, const BrokerFiles &files) {
  std::ostringstream conf;
  // As root, mosquitto would otherwise switch to a user that may not exist.
  if (geteuid() == 0) conf << "user root\n";
  conf << "per_listener_settings true\n"
       << "persistence false\n"
       << "log_dest file " << dir << "/broker.log\n";
  if (files.log_everything)
    conf << "log_type all\n"
         << "connection_messages true\n";
  else
    conf << "log_type error\n"
         << "log_type warning\n"
         << "connection_messages false\n";
  // Acknowledgements held back by Nagle's algorithm stall QoS 1 runs for
  // whole timer ticks.
  if (files.tcp_nodelay) conf << "set_tcp_nodelay true\n";
  if (files.max_queued_messages) conf << "max_queued_messages " << files.max_queued_messages << "\n";
  conf << "listener " << files.port << " " << files.address << "\n";
  if (!files.psk_keys.empty())
    conf << "psk_hint gateway\n"
         << "psk_file " << dir << "/psk\n";
  if (!files.users.empty())
    conf << "allow_anonymous false\n"
         << "password_file " << dir << "/passwd\n";
  else
    conf << "allow_anonymous true\n";
  if (files.observer_port)
    conf << "listener " << files.observer_port << " 127.0.0.1\n"
         << "allow_anonymous true\n";
  return conf.str();
}

// mosquitto_passwd -U hashes a file of "user:password" lines in place.
void write_password_file(const std::string &dir, const Secrets &users) {
  std::string plain;
  for (const auto &[user, password] : users) plain += user + ":" + password + "\n";
  const std::string path = write_file(dir + "/passwd", plain, 0600);
  run_program({find_program("mosquitto_passwd"), "-U", path}, dir + "/passwd.log");
}

std::string lighttpd_conf(const std::string &dir, const LighttpdFiles &files) {
  std::ostringstream conf;
  conf << "server.modules = (\"mod_auth\", \"mod_authn_file\", "
       << (files.proxy_port ? "\"mod_proxy\")\n" : "\"mod_cgi\", \"mod_accesslog\")\n")
       << "server.document-root = \"" << dir << "/www\"\n"
       << "server.bind = \"" << files.address << "\"\n"
       << "server.port = " << files.port << "\n"
       << "server.errorlog = \"" << dir << "/error.log\"\n"
       << "auth.backend = \"htdigest\"\n"
       << "auth.backend.htdigest.userfile = \"" << dir << "/htdigest\"\n"
       << "auth.require = (\"/\" => (\"method\" => \"digest\", \"realm\" => \"" << kDigestRealm
       << "\", \"require\" => \"valid-user\"))\n";
  if (files.proxy_port)
    // Bodies stream to the backend as they arrive: buffering them (the
    // default) would put a large upload through temporary files.
    conf << "server.stream-request-body = 2\n"
         << "server.stream-response-body = 2\n"
         << "proxy.server = (\"\" => ((\"host\" => \"127.0.0.1\", \"port\" => " << files.proxy_port << ")))\n";
  else
    conf << "cgi.assign = (\".cgi\" => \"\")\n"
         << "accesslog.filename = \"" << dir << "/access.log\"\n"
         << "accesslog.format = \"%m %>s\"\n";
  if (files.tls)
    conf << "server.modules += (\"mod_openssl\")\n"
         << "ssl.engine = \"enable\"\n"
         // lighttpd 1.4.69 drops a Digest POST whose probe went over HTTP/2
         // ("Empty reply from server"); the fixtures are about trust, not h2.
         << "server.feature-flags = (\"server.h2proto\" => \"disable\")\n"
         << "ssl.pemfile = \"" << dir << "/cert.pem\"\n"
         << "ssl.privkey = \"" << dir << "/key.pem\"\n";
  return conf.str();
}

// getserver_info POSTs, so answers come from a script, not a file handler.
std::string answer_script(const std::string &dir) {
  return "#!/bin/sh\n"
         "cat > '" + dir + "/body'\n"
         "printf '%s' \"$CONTENT_TYPE\" > '" + dir + "/content-type'\n"
         "printf 'Status: 200\\r\\nContent-Type: application/json\\r\\n\\r\\n'\n"
         "cat '" + dir + "/answer'\n";
}

}  // namespace

std::string write_broker_files(const std::string &dir, const BrokerFiles &files) {
  if (!files.psk_keys.empty()) write_psk_file(dir, files.psk_keys);
  if (!files.users.empty()) write_password_file(dir, files.users);
  return write_file(dir + "/mosquitto.conf", mosquitto_conf(dir, files), 0644);
}

void write_psk_file(const std::string &dir, const Secrets &keys) {
  std::string content;
  for (const auto &[identity, key] : keys) content += identity + ":" + key + "\n";
  write_file(dir + "/psk", content, 0600);
}

std::string write_lighttpd_files(const std::string &dir, const LighttpdFiles &files) {
  if (files.tls)
    run_program({find_program("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                 "/CN=" + files.address, "-addext", "subjectAltName=IP:" + files.address, "-keyout", dir + "/key.pem",
                 "-out", dir + "/cert.pem"},
                dir + "/openssl.log");
  // htdigest reads the password twice from its input when that is no terminal.
  run_program({find_program("htdigest"), "-c", dir + "/htdigest", kDigestRealm, files.user}, dir + "/htdigest.log",
              files.password + "\n" + files.password + "\n");
  mkdir((dir + "/www").c_str(), 0755);
  if (!files.proxy_port) write_file(dir + "/www/answer.cgi", answer_script(dir), 0755);
  return write_file(dir + "/lighttpd.conf", lighttpd_conf(dir, files), 0644);
}

}  // namespace testing_support
