/*
 * Starts a lighttpd child on a port picked at construction and reads back what it leaves in the
 * instance's temporary directory. The constructor writes the configuration there, spawns the
 * server and returns once the port accepts connections. The accessors read their files afresh on
 * each call, and the destructor stops the process before the directory member goes.
 */
#include "lighttpd.h"

#include <stdexcept>

#include "loopback.h"
#include "server_config.h"

namespace testing_support {

const char *const kLighttpdBody = R"({"resultCode":"0","from":"lighttpd"})";

Lighttpd::Lighttpd(const std::string &user, const std::string &password, bool tls, int proxy_port,
                   const std::string &address)
    : tls_(tls), address_(address) {
  LighttpdFiles files;
  files.address = address;
  files.port = port_ = free_port(files.address);
  files.user = user;
  files.password = password;
  files.proxy_port = proxy_port;
  files.tls = tls;
  if (!proxy_port) set_answer(kLighttpdBody);
  const std::string conf = write_lighttpd_files(dir_.path(), files);
  pid_ = spawn({find_program("lighttpd"), "-D", "-f", conf}, dir_.file("lighttpd.log"));
  if (!poll_until([&] { return port_open(files.address, port_); }, 10000ms)) {
    // A constructor that throws never reaches the destructor, so the child is stopped here; dir_
    // still exists for both logs.
    stop_process(pid_);
    pid_ = -1;
    throw std::runtime_error("lighttpd did not start: " + read_file(dir_.file("lighttpd.log")) +
                             read_file(dir_.file("error.log")));
  }
}

Lighttpd::~Lighttpd() { stop_process(pid_); }

std::string Lighttpd::url(const std::string &path) const {
  return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) + path;
}

std::string Lighttpd::body() const { return read_file(dir_.file("body")); }
std::string Lighttpd::content_type() const { return read_file(dir_.file("content-type")); }
void Lighttpd::set_answer(const std::string &body) const { dir_.write("answer", body); }
std::string Lighttpd::access_log() const { return read_file(dir_.file("access.log")); }

}  // namespace testing_support
