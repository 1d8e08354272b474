// gateway-host as a service runs it: the configuration file, the secrets
// from files and from systemd credentials, and the readiness protocol. The
// test plays the service manager's part: it binds the AF_UNIX datagram
// socket of NOTIFY_SOCKET and sets CREDENTIALS_DIRECTORY, and runs the real
// program against real brokers and a real server-info endpoint.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "broker.h"
#include "cloud_nodes.h"
#include "host_run.h"
#include "lighttpd.h"
#include "settings_env.h"

namespace {

using namespace std::chrono_literals;
using host_test::HostRun;
using testing_support::Observer;
using testing_support::ScopedEnv;
using testing_support::ScopedSetting;
using testing_support::TempDir;

constexpr const char *kHttpUser = "gateway";
constexpr const char *kHttpPassword = "service-5";
const std::string kCredential = std::string(kHttpUser) + ":" + kHttpPassword;

unsigned long long monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ull + static_cast<unsigned long long>(now.tv_nsec) / 1000u;
}

// The service manager's end of the readiness protocol: a datagram socket
// at a path of a private folder, named to the host by NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_.file("notify");
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the notify socket: " + std::string(std::strerror(errno)));
    env_.emplace("NOTIFY_SOCKET", path);
  }
  ~NotifySocket() { close(fd_); }

  // Reads messages until one satisfies `wanted` (returned) or `timeout`
  // passes (nullopt). Every message read is kept in `all()`.
  template <class Wanted>
  std::optional<std::string> until(Wanted wanted, std::chrono::milliseconds timeout = 30000ms) {
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(timeout);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{fd_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) continue;
      all_.emplace_back(buffer, static_cast<std::size_t>(n));
      if (wanted(all_.back())) return all_.back();
    }
  }
  std::optional<std::string> until_equal(const std::string &message) {
    return until([&](const std::string &m) { return m == message; });
  }
  std::optional<std::string> until_prefix(const std::string &prefix) {
    return until([&](const std::string &m) { return m.rfind(prefix, 0) == 0; });
  }
  const std::vector<std::string> &all() const { return all_; }
  std::string shown() const {
    std::string out = "notify messages:";
    for (const std::string &m : all_) out += "\n  [" + m + "]";
    return out;
  }

 private:
  TempDir dir_;
  int fd_;
  std::optional<ScopedEnv> env_;
  std::vector<std::string> all_;
};

// The cloud broker (TLS-PSK) with its server-info endpoint (Digest). The
// libraries' settings are all unset: each test gives the secrets its way.
struct Cloud {
  Cloud() : broker(cloud_test::cloud_broker()), endpoint(kHttpUser, kHttpPassword) {
    endpoint.set_answer(cloud_test::document("127.0.0.1", broker->port()));
  }
  std::unique_ptr<testing_support::Broker> broker;
  testing_support::Lighttpd endpoint;
  testing_support::CleanSettings clean_settings;
};

// The secrets in the environment, as before files came in.
struct SecretsInEnvironment {
  ScopedSetting credential{cloudlink::kHttpCredential, kCredential};
  ScopedSetting identity{cloudlink::kPskIdentity, std::string(cloud_test::kPskIdentity)};
  ScopedSetting key{cloudlink::kPsk, std::string(cloud_test::kPsk)};
};

std::string next_payload(Observer &observer) {
  auto message = observer.next();
  return message ? message->payload : std::string();
}

// ---- The configuration file -------------------------------------------------

// A file that cannot be used ends the host before anything starts: its one
// line names the file and the line, and the exit status is 78, which the
// unit's RestartPreventExitStatus keeps from being restarted.
struct BadFileCase {
  const char *name;
  const char *content;  // null: no file
  const char *line;     // after "gateway-host: ", FILE for the file's path
};

const BadFileCase kBadFileCases[] = {
    {"UnknownKey", "# a gateway\nlocal = 127.0.0.1\n\nqeue-size = 5\n", "FILE:4: unknown option 'qeue-size'"},
    {"NoEquals", "local = 127.0.0.1\nqueue-size 5\n", "FILE:2: no '=' in the line (write key = value)"},
    {"NoName", "local = 127.0.0.1\n = 5\n", "FILE:2: no option name before '='"},
    {"BadValue", "local = 127.0.0.1\nretry = soon\n", "FILE:2: 'retry' takes 0 to 3600 seconds"},
    {"BadFlag", "local = 127.0.0.1\nverbose = maybe\n", "FILE:2: 'verbose' takes yes or no"},
    {"KeySetTwice", "retry = 1\nlocal = 127.0.0.1\nretry = 2\n", "FILE:3: 'retry' is set on line 1 already"},
    {"CommandLineOnly", "local = 127.0.0.1\nconfig = /etc/other.conf\n",
     "FILE:2: 'config' is an option of the command line only"},
    // A secret pasted in the wrong place is not quoted back.
    {"PastedSecretWithoutEquals", "local = 127.0.0.1\na1b2c3d4e5f60718\n", "FILE:2: no '=' in the line (write key = value)"},
    {"PastedSecretWithEquals", "local = 127.0.0.1\nQTFiMmMzZDQ==\n", "FILE:2: unknown option"},
    {"NoLink", "# local = 127.0.0.1\ngwid = GW7\n",
     "not configured yet: name the links to run (local, uart or cloud) in FILE"},
    {"LinksThatDoNotGoTogether", "local = 127.0.0.1\nuart = 127.0.0.1\n",
     "FILE: --local and --uart run in separate processes"},
    {"Missing", nullptr, "cannot read the configuration file FILE: No such file or directory"},
};

void PrintTo(const BadFileCase &c, std::ostream *out) { *out << c.name; }

class GatewayHostConfigFile : public testing::TestWithParam<BadFileCase> {};

TEST_P(GatewayHostConfigFile, ABadFileEndsWithSeventyEightAndOneLineNamingTheLine) {
  const BadFileCase &c = GetParam();
  TempDir dir;
  const std::string file = dir.file("gateway-host.conf");
  if (c.content) dir.write("gateway-host.conf", c.content);
  HostRun host({"--config", file});
  EXPECT_EQ(host.wait(20000ms), 78) << host.log();
  // That line and nothing else: no link started.
  EXPECT_EQ(host.log(), "gateway-host: " + std::regex_replace(c.line, std::regex("FILE"), file) + "\n");
  EXPECT_EQ(host.count("a1b2c3d4"), 0u);
  EXPECT_EQ(host.count("QTFiMmMzZDQ"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, GatewayHostConfigFile, testing::ValuesIn(kBadFileCases),
                         [](const testing::TestParamInfo<BadFileCase> &info) { return info.param.name; });

// The file names a dead broker and no verbose output; the command line
// names the live one and --verbose: the command line wins.
TEST(GatewayHostConfigFileOverride, TheCommandLineOverridesTheFile) {
  auto local = host_test::local_broker();
  TempDir dir;
  const std::string file = dir.write("gateway-host.conf", "local = " + testing_support::free_loopback_address(1883) +
                                                            "\nverbose = no\nretry = 0\n");
  HostRun host({"--config", file, "--local", local->address(), "--verbose"});
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.log();
  EXPECT_GT(host.count("[local] mosquitto("), 0u) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(GatewayHostVersion, PrintsTheProjectVersionWhichThePackageCarriesToo) {
  HostRun host({"--version"});
  EXPECT_EQ(host.wait(10000ms), 0);
  EXPECT_EQ(host.log(), std::string("gateway-host ") + GATEWAY_HOST_VERSION + "\n");
  // The package's version is "UPSTREAM" or "UPSTREAM-REVISION".
  std::smatch match;
  const std::string changelog = testing_support::read_file(LINKS_SOURCE_DIR "/debian/changelog");
  ASSERT_TRUE(std::regex_search(changelog, match, std::regex(R"(^\S+ \(([^)-]+)(-[^)]*)?\))")));
  EXPECT_EQ(match[1].str(), GATEWAY_HOST_VERSION);
}

// ---- Readiness and reload --------------------------------------------------------

// A change to the file between the start and a SIGHUP, and what the reload
// does about it.
struct ReloadCase {
  const char *name;
  const char *added;           // lines added to the file before the SIGHUP
  const char *restarted;       // the link started again ("cloud", "local"), or null
  const char *line;            // the reload's line that tells what it did; FILE for the file's path
  const char *status_end;      // what the STATUS= after the reload ends with; null: the links' states alone
  bool verbose_after = false;  // libmosquitto's log lines show after the reload
};

const ReloadCase kReloadCases[] = {
    {"Unchanged", "", nullptr, "gateway-host: reload done: no link had to start again\n", nullptr},
    {"ALocalOption", "local-failover = 20\n", "local",
     "gateway-host: reload: the local link starts again with its new settings\n", nullptr},
    {"ACloudOption", "failover = 7\n", "cloud",
     "gateway-host: reload: the cloud link starts again with its new settings\n", nullptr},
    {"AnOptionReadAtTheStart", "queue-size = 50\n", nullptr,
     "gateway-host: reload: queue-size changed; it takes effect at the next start\n", nullptr},
    {"Verbose", "verbose = yes\n", nullptr, "gateway-host: reload done: no link had to start again\n", nullptr, true},
    {"ABadLine", "qeue-size = 50\n", nullptr,
     "gateway-host: reload failed, running on as before: FILE:6: unknown option 'qeue-size'\n",
     "; reload failed: FILE:6: unknown option 'qeue-size'"},
};

void PrintTo(const ReloadCase &c, std::ostream *out) { *out << c.name; }

class GatewayHostReload : public testing::TestWithParam<ReloadCase> {};

TEST_P(GatewayHostReload, TellsTheManagerAndStartsAgainOnlyTheLinkWhoseOptionsChanged) {
  const ReloadCase &c = GetParam();
  Cloud cloud;
  SecretsInEnvironment secrets;
  auto local = host_test::local_broker();
  NotifySocket manager;
  const std::string gateway_topic = std::string("kt/dev/gw/") + cloud_test::kGateway;
  Observer cloud_data("127.0.0.1", cloud.broker->observer_port(), gateway_topic + "/data");
  Observer cloud_will("127.0.0.1", cloud.broker->observer_port(), gateway_topic + "/will");
  Observer local_will(local->address(), local->port(), "gw/will");
  Observer device(local->address(), local->port(), "gw/cloud/req");
  TempDir dir;
  const std::string config = "# gateway-host\nlocal = " + local->address() + "\ncloud = " + cloud.endpoint.url() +
                             "\ngwid = " + cloud_test::kGateway + "\nretry = 0\n";
  const std::string file = dir.write("gateway-host.conf", config);
  HostRun host({"--config", file});

  // Ready once the threads run, before the links connect; then the states.
  auto ready = manager.until_prefix("READY=1\n");
  ASSERT_TRUE(ready) << manager.shown() << host.log();
  EXPECT_EQ(manager.all().front(), *ready) << manager.shown();
  EXPECT_TRUE(std::regex_match(*ready, std::regex("READY=1\nSTATUS=cloud (up|down), local (up|down)"))) << *ready;
  ASSERT_TRUE(manager.until_equal("STATUS=cloud up, local up")) << manager.shown() << host.log();
  ASSERT_TRUE(host.wait_for("[cloud] subscribed to kt/dev/gw/DK42/req")) << host.log();
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.log();

  dir.write("gateway-host.conf", config + c.added);
  const std::size_t before = manager.all().size();
  const unsigned long long asked = monotonic_usec();
  host.send(SIGHUP);
  auto reloading = manager.until_prefix("RELOADING=1\n");
  ASSERT_TRUE(reloading) << manager.shown() << host.log();
  EXPECT_EQ(manager.all().size(), before + 1) << "RELOADING=1 comes first: " << manager.shown();
  std::smatch usec;
  ASSERT_TRUE(std::regex_match(*reloading, usec, std::regex("RELOADING=1\nMONOTONIC_USEC=([0-9]+)"))) << *reloading;
  const unsigned long long said = std::stoull(usec[1].str());
  EXPECT_GE(said, asked);
  EXPECT_LE(said, monotonic_usec());
  auto reloaded = manager.until_prefix("READY=1\n");
  ASSERT_TRUE(reloaded) << manager.shown() << host.log();
  const std::string line = std::regex_replace(c.line, std::regex("FILE"), file);
  EXPECT_EQ(host.count(line), 1u) << host.log();
  EXPECT_EQ(host.count("gateway-host: reload requested (SIGHUP): reading " + file + "\n"), 1u) << host.log();
  const std::string end = c.status_end ? std::regex_replace(c.status_end, std::regex("FILE"), file) : "";
  if (c.restarted) {
    // The restarted link went down with a requested disconnect and came back.
    ASSERT_TRUE(manager.until_equal("STATUS=cloud up, local up")) << manager.shown() << host.log();
  } else {
    EXPECT_EQ(*reloaded, "READY=1\nSTATUS=cloud up, local up" + end) << manager.shown();
  }

  // A message crosses the bridge after the reload: both links are up.
  device.publish("gw/tesmorcc", std::string("after ") + c.name, 1);
  EXPECT_EQ(next_payload(cloud_data), std::string("after ") + c.name) << host.log();
  for (const char *name : {"cloud", "local"}) {
    const bool restarted = c.restarted && std::string(c.restarted) == name;
    EXPECT_EQ(host.count(std::string("[") + name + "] connected; subscribing"), restarted ? 2u : 1u) << host.log();
    EXPECT_EQ(host.count(std::string("[") + name + "] disconnected"), restarted ? 1u : 0u) << host.log();
    EXPECT_EQ(host.count(std::string("[") + name + "] disconnected (requested)"), restarted ? 1u : 0u)
        << host.log();
  }
  EXPECT_EQ(host.count("[local] mosquitto(") + host.count("[cloud] mosquitto(") > 0, c.verbose_after) << host.log();

  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_TRUE(manager.until_equal("STOPPING=1")) << manager.shown();
  EXPECT_EQ(host.count("gateway-host: the "), 0u) << host.log();
  // A marker behind any will: once it has arrived, a will would have too.
  for (Observer *will : {&cloud_will, &local_will}) {
    will->publish(will == &cloud_will ? gateway_topic + "/will" : "gw/will", "marker", 1);
    EXPECT_EQ(next_payload(*will), "marker") << "a will was published";
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, GatewayHostReload, testing::ValuesIn(kReloadCases),
                         [](const testing::TestParamInfo<ReloadCase> &info) { return info.param.name; });

// ---- Secrets -------------------------------------------------------------------------

// What stands at a secret's path before the host starts.
enum class Secret { kRegular, kSymlink, kEmpty, kMissing };

struct SecretCase {
  const char *name;
  bool credential;  // in $CREDENTIALS_DIRECTORY as "psk"; otherwise psk-file in the configuration file
  Secret kind;
  mode_t mode;
  uid_t owner;
  const char *refusal;  // after "gateway-host: ", PATH for the secret's path; null: accepted
};

const SecretCase kSecretCases[] = {
    {"File0600", false, Secret::kRegular, 0600, 0, nullptr},
    {"File0400", false, Secret::kRegular, 0400, 0, nullptr},
    {"File0644", false, Secret::kRegular, 0644, 0,
     "psk-file: PATH can be reached by others than its owner (mode 0644); only its owner may read it (chmod 0600)"},
    {"File0640", false, Secret::kRegular, 0640, 0,
     "psk-file: PATH can be reached by others than its owner (mode 0640); only its owner may read it (chmod 0600)"},
    {"FileOfAnotherUser", false, Secret::kRegular, 0600, 65534,
     "psk-file: PATH belongs to user 65534, neither to user 0 that gateway-host runs as nor to root"},
    {"FileLink", false, Secret::kSymlink, 0600, 0, "psk-file: PATH is a symbolic link; name the file itself"},
    {"FileEmpty", false, Secret::kEmpty, 0600, 0, "psk-file: PATH is empty"},
    {"FileMissing", false, Secret::kMissing, 0600, 0, "psk-file: cannot read PATH: No such file or directory"},
    // systemd's credentials: 0400 of the service's user on ramfs, or root's
    // with an ACL that shows as 0440 on tmpfs; the mode is systemd's.
    {"Credential0400", true, Secret::kRegular, 0400, 0, nullptr},
    {"Credential0440", true, Secret::kRegular, 0440, 0, nullptr},
    {"CredentialLink", true, Secret::kSymlink, 0400, 0, "credential psk: PATH is a symbolic link; name the file itself"},
};

void PrintTo(const SecretCase &c, std::ostream *out) { *out << c.name; }

class GatewayHostSecrets : public testing::TestWithParam<SecretCase> {};

// The key the cloud broker expects reaches the cloud link only through the
// file or the credential: CLOUDLINK_PSK is unset in the host's environment
// (without it the library takes the host's process id, which the broker
// does not know).
TEST_P(GatewayHostSecrets, TheKeyComesFromItsFileOrCredentialOrTheHostRefusesToStart) {
  const SecretCase &c = GetParam();
  ASSERT_EQ(geteuid(), 0u) << "the owner cases need root";
  Cloud cloud;
  ScopedSetting credential{cloudlink::kHttpCredential, kCredential};
  ScopedSetting identity{cloudlink::kPskIdentity, std::string(cloud_test::kPskIdentity)};
  ASSERT_EQ(std::getenv(cloudlink::kPsk.name), nullptr);
  TempDir secrets, credentials;
  const std::string path = c.credential ? credentials.file("psk") : secrets.file("psk");
  const std::string content = std::string(cloud_test::kPsk) + "\n";
  if (c.kind == Secret::kRegular || c.kind == Secret::kEmpty) {
    (c.credential ? credentials : secrets).write("psk", c.kind == Secret::kEmpty ? "" : content);
  } else if (c.kind == Secret::kSymlink) {
    const std::string target = secrets.write("target", content);
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  }
  if (c.kind != Secret::kSymlink && c.kind != Secret::kMissing) {
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
  }
  std::optional<ScopedEnv> directory;
  if (c.credential) directory.emplace("CREDENTIALS_DIRECTORY", credentials.path());
  TempDir dir;
  const std::string file = dir.write("gateway-host.conf", "cloud = " + cloud.endpoint.url() +
                                                            "\nretry = 0\nverbose = yes\n" +
                                                            (c.credential ? "" : "psk-file = " + path + "\n"));
  HostRun host({"--config", file});
  if (c.refusal) {
    EXPECT_EQ(host.wait(20000ms), 78) << host.log();
    EXPECT_EQ(host.log(), "gateway-host: " + std::regex_replace(c.refusal, std::regex("PATH"), path) + "\n");
  } else {
    ASSERT_TRUE(host.wait_for("[cloud] subscribed to kt/dev/gw/DK42/req")) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.log();
  }
  // Never printed, also not with --verbose.
  EXPECT_EQ(host.count(cloud_test::kPsk), 0u) << host.log();
  EXPECT_EQ(host.count(kHttpPassword), 0u) << host.log();
}

INSTANTIATE_TEST_SUITE_P(Sources, GatewayHostSecrets, testing::ValuesIn(kSecretCases),
                         [](const testing::TestParamInfo<SecretCase> &info) { return info.param.name; });

// Every secret through systemd's credentials, none in the environment: the
// server-info request needs the HTTP credential, the broker the key and
// its identity.
TEST(GatewayHostCredentials, GiveTheCloudLinkEveryOneOfItsSecrets) {
  Cloud cloud;
  for (const links::Setting *row : {&cloudlink::kHttpCredential, &cloudlink::kPsk, &cloudlink::kPskIdentity})
    ASSERT_EQ(std::getenv(row->name), nullptr) << row->name;
  TempDir credentials;
  for (const auto &[name, value] : {std::pair<const char *, std::string>{"http-credential", kCredential + "\n"},
                                    {"psk", std::string(cloud_test::kPsk) + "\r\n"},
                                    {"psk-identity", std::string(cloud_test::kPskIdentity)}})
    chmod(credentials.write(name, value).c_str(), 0400);
  ScopedEnv directory("CREDENTIALS_DIRECTORY", credentials.path());
  NotifySocket manager;
  HostRun host({"--cloud", cloud.endpoint.url(), "--retry", "0", "--verbose"});
  ASSERT_TRUE(host.wait_for("[cloud] subscribed to kt/dev/gw/DK42/req")) << host.log();
  EXPECT_TRUE(manager.until_equal("STATUS=cloud up")) << manager.shown();
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.count(cloud_test::kPsk), 0u) << host.log();
  EXPECT_EQ(host.count(kHttpPassword), 0u) << host.log();
}

}  // namespace
