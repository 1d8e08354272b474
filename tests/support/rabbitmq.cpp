#include "rabbitmq.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include "loopback.h"

#ifndef LINKS_FIXTURE_SOURCE_DIR
#error "LINKS_FIXTURE_SOURCE_DIR names tests/support"
#endif

namespace testing_support {

namespace {

constexpr const char *kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char *kPskModule = LINKS_FIXTURE_SOURCE_DIR "/rabbitmq/links_psk.erl";

std::string random_hex(std::size_t bytes) {
  static const char digits[] = "0123456789abcdef";
  std::random_device random;
  std::string hex;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned byte = random() & 0xff;
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
  }
  return hex;
}

// A file that holds a secret (password, cookie, keys): readable by the
// owner only from its first byte on, and replaced in one step, so that a
// node reading it at a handshake never meets half a file. The node runs as
// the test's own user and needs no wider mode.
std::string write_private(const TempDir &dir, const std::string &name, const std::string &content, mode_t mode) {
  const std::string path = dir.file(name), staged = path + ".new";
  unlink(staged.c_str());
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + staged + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      close(fd);
      throw std::runtime_error("cannot write " + staged + ": " + std::strerror(error));
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  if (rename(staged.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot rename " + staged + ": " + std::strerror(errno));
  return path;
}

// Runs a short program to its end; false when it failed. With SIGCHLD
// ignored (every start of the libraries does that) the status is gone, so
// the caller checks the program's product as well.
bool run(const std::vector<std::string> &argv, const std::string &log) {
  pid_t pid = spawn(argv, log);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return true;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string tail(const std::string &text, std::size_t bytes = 4000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// The node's configuration. No AMQP listener: the tests speak MQTT only.
std::string rabbitmq_conf(const RabbitOptions &o) {
  std::ostringstream conf;
  conf << "listeners.tcp = none\n"
       << "loopback_users = none\n"
       << "default_user = " << o.user << "\n"
       << "default_pass = " << o.password << "\n"
       << "mqtt.allow_anonymous = " << (o.allow_anonymous ? "true" : "false") << "\n"
       << "mqtt.default_user = " << o.user << "\n"
       << "mqtt.default_pass = " << o.password << "\n"
       << "log.console = true\n"
       << "log.console.level = info\n"
       << "log.file = false\n";
  if (o.mqtt_port > 0) conf << "mqtt.listeners.tcp.1 = " << o.address << ":" << o.mqtt_port << "\n";
  else conf << "mqtt.listeners.tcp = none\n";
  if (o.psk_port > 0) conf << "mqtt.listeners.ssl.1 = " << o.address << ":" << o.psk_port << "\n";
  if (!o.cluster_nodes.empty()) {
    conf << "cluster_formation.peer_discovery_backend = classic_config\n";
    for (std::size_t i = 0; i < o.cluster_nodes.size(); ++i)
      conf << "cluster_formation.classic_config.nodes." << i + 1 << " = " << o.cluster_nodes[i] << "\n";
  }
  return conf.str();
}

// TLS with pre-shared keys only takes Erlang terms, so it lives in
// advanced.config.
std::string rabbitmq_advanced_config(const RabbitOptions &o, const std::string &psk_file) {
  if (o.psk_port <= 0) return "[].\n";
  std::ostringstream conf;
  conf << "[{rabbit, [{ssl_options, [\n"
       // Erlang's TLS 1.3 has no external pre-shared keys: with 1.3 enabled
       // as well, a PSK client's handshake fails with "insufficient
       // security". TLS 1.2 with PSK suites is what the links speak.
       << "    {versions, ['tlsv1.2']},\n"
       << "    {ciphers, [\"PSK-AES256-GCM-SHA384\", \"PSK-AES128-GCM-SHA256\",\n"
       << "               \"PSK-AES256-CBC-SHA384\", \"PSK-AES128-CBC-SHA256\"]},\n"
       << "    {psk_identity, \"" << o.psk_hint << "\"},\n"
       << "    {user_lookup_fun, {fun links_psk:lookup/3, \"" << psk_file << "\"}},\n"
       << "    {verify, verify_none},\n"
       << "    {fail_if_no_peer_cert, false}\n"
       << "]}]}].\n";
  return conf.str();
}

}  // namespace

Epmd::Epmd() {
  port_ = free_port("127.0.0.1");
  pid_ = spawn({find_program("epmd"), "-port", std::to_string(port_), "-address", "127.0.0.1"}, dir_.file("epmd.log"));
  if (!poll_until([&] { return port_open("127.0.0.1", port_) || has_exited(pid_); }, 10000ms, 20ms) ||
      !port_open("127.0.0.1", port_)) {
    stop_process(pid_, 1000ms, 10ms);
    throw std::runtime_error("epmd did not start: " + read_file(dir_.file("epmd.log")));
  }
}

Epmd::~Epmd() { stop_process(pid_, 5000ms, 10ms); }

RabbitNode::RabbitNode(RabbitOptions options) : options_(std::move(options)) {
  if (options_.epmd_port <= 0) throw std::runtime_error("a RabbitMQ node needs the port of its epmd");
  if (access(kServer, X_OK) != 0) throw std::runtime_error(std::string("RabbitMQ is not installed: no ") + kServer);
  if (options_.node_name.empty()) options_.node_name = "links-" + random_hex(6) + "@localhost";
  if (options_.cookie.empty()) options_.cookie = random_hex(16);
  if (options_.password.empty()) options_.password = random_hex(12);
  if (options_.psk_port < 0) options_.psk_port = free_port(options_.address);
  dist_port_ = free_port("127.0.0.1");
  write_files();
  start();
}

RabbitNode::~RabbitNode() {
  try {
    stop();
  } catch (...) {
  }
}

void RabbitNode::write_files() {
  // The cookie lives in the node's own home, readable by the owner only,
  // as Erlang demands; the command line never shows it.
  write_private(dir_, ".erlang.cookie", options_.cookie, 0400);
  dir_.write("rabbitmq-env.conf", "");
  // What `rabbitmq-plugins enable --offline rabbitmq_mqtt` writes.
  dir_.write("enabled_plugins", "[rabbitmq_mqtt].\n");
  set_psk_keys(options_.psk_keys);
  write_private(dir_, "rabbitmq.conf", rabbitmq_conf(options_), 0600);  // holds the password
  dir_.write("advanced.config", rabbitmq_advanced_config(options_, dir_.file("psk")));
  if (options_.psk_port > 0) {
    const std::string beam = dir_.file("ebin/links_psk.beam");
    mkdir(dir_.file("ebin").c_str(), 0755);
    if (!run({find_program("erlc"), "-o", dir_.file("ebin"), kPskModule}, dir_.file("erlc.log")) ||
        access(beam.c_str(), R_OK) != 0)
      throw std::runtime_error("erlc failed: " + read_file(dir_.file("erlc.log")));
  }
}

void RabbitNode::set_psk_keys(const std::map<std::string, std::string> &keys) {
  std::string content;
  for (const auto &[identity, key] : keys) content += identity + ":" + key + "\n";
  write_private(dir_, "psk", content, 0600);
}

// A free port is only free when it is chosen: another test may bind the
// distribution port before the node does, which ends the boot at once. The
// port mapper tells the other nodes where a node listens, so a fresh port
// costs nothing.
void RabbitNode::start(std::chrono::milliseconds timeout) {
  for (int attempt = 1;; ++attempt) {
    const std::size_t log_before = log().size();
    try {
      boot(timeout);
      return;
    } catch (const std::runtime_error &) {
      if (attempt == 3 || log().find("dist_port_already_used", log_before) == std::string::npos) throw;
    }
    dist_port_ = free_port("127.0.0.1");
  }
}

void RabbitNode::boot(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return;
  const std::string d = dir_.path();
  // Started directly: the /usr/sbin wrapper, run as root, would switch to
  // the rabbitmq user with its home, cookie and folders.
  std::vector<std::string> argv = {
      "/usr/bin/env",
      "HOME=" + d,
      "RABBITMQ_CONF_ENV_FILE=" + d + "/rabbitmq-env.conf",
      "RABBITMQ_NODENAME=" + options_.node_name,
      "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + d + "/advanced.config",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
      "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
      "RABBITMQ_LOG_BASE=" + d + "/log",
      "RABBITMQ_PLUGINS_EXPAND_DIR=" + d + "/plugins-expand",
      "RABBITMQ_PID_FILE=" + d + "/beam.pid",
      "RABBITMQ_DIST_PORT=" + std::to_string(dist_port_),
      "ERL_EPMD_PORT=" + std::to_string(options_.epmd_port),
      // Distribution on loopback only, with the fixture's epmd already up.
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1} -start_epmd false -pa " + d +
          "/ebin",
      kServer};
  unlink(dir_.file("beam.pid").c_str());
  const auto begin = std::chrono::steady_clock::now();
  pid_ = spawn(argv, dir_.file("node.log"));
  auto listening = [&] {
    return (options_.mqtt_port <= 0 || port_open(options_.address, options_.mqtt_port)) &&
           (options_.psk_port <= 0 || port_open(options_.address, options_.psk_port));
  };
  bool ready = poll_until([&] { return listening() || has_exited(pid_); }, timeout, 50ms) && listening();
  if (!ready) {
    const std::string log_tail = tail(log());
    kill();
    throw std::runtime_error("RabbitMQ node " + options_.node_name + " did not start:\n" + log_tail);
  }
  startup_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The VM is a child of the start script; before the node writes its pid
// file, the script's list of children names it.
pid_t RabbitNode::beam_pid() const {
  std::string text = read_file(dir_.file("beam.pid"));
  if (text.empty()) text = read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
}

void RabbitNode::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // The start script passes SIGTERM on to the VM, which stops the node in
  // order, and waits for it.
  ::kill(pid_, SIGTERM);
  if (!poll_until([&] { return has_exited(pid_); }, grace, 20ms)) kill();
  pid_ = -1;
}

void RabbitNode::kill() {
  if (pid_ <= 0) return;
  pid_t beam = beam_pid();
  if (beam > 0) ::kill(beam, SIGKILL);
  stop_process(pid_, 5000ms, 10ms);
  pid_ = -1;
}

std::string RabbitNode::log() const { return read_file(dir_.file("node.log")); }

std::string RabbitNode::version() const {
  const std::string text = log(), marker = "Starting RabbitMQ ";
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  std::size_t end = text.find_first_of("[\n", at);
  std::string version = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!version.empty() && version.back() == ' ') version.pop_back();
  return version;
}

}  // namespace testing_support
