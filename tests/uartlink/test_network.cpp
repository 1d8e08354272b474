// start_client_uart between two test hosts, over each condition of the
// wire: the host in a child process on the gateway, the local broker on
// port 1883 of the server.
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_conditions.h"
#include "local_host.h"
#include "process.h"
#include "uart_host.h"

namespace {

using namespace network_test;
using uart_test::UartLink;

std::unique_ptr<UartLink> uart;
std::atomic<int> child_sessions{0};  // in the child

// Every session publishes at QoS 1 (each cycle restores 0) and is a
// "session" line for the test.
void on_connect(mosquitto *, void *user, int rc) {
  if (rc != 0) return;
  static_cast<userdata_short *>(user)->topic_qos = 1;
  std::printf("session %d\n", ++child_sessions);
  std::fflush(stdout);
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

constexpr const char *kSeriesDone = "series done\n";

// The serial-side process: the link, and the series from a thread of its
// own; each publish leaves its result line ("data_publish_local res=N").
class UartHost : public HostedLink {
 public:
  UartHost(TestNetwork &net, const SeriesPlan &plan) {
    if (!uart)
      uart = std::make_unique<UartLink>(uart_test::uart_link(uart_test::open_library(uart_test::kUartlinkPath)));
    child_ = std::make_unique<testing_support::Child>([&net, plan] {
      net.enter_gateway();
      uart->register5(on_connect, on_message, on_subscribe, on_log, nullptr);
      std::thread series([plan] {
        run_series(plan, [] { return child_sessions >= 1; },
                   [](const char *payload) { return uart->publish(payload, kSeriesTopic); });
        std::fputs(kSeriesDone, stdout);
        std::fflush(stdout);
      });
      series.detach();
      return uart->start_uart(local_test::kGateway, TestNetwork::kServerAddress);
    });
  }
  ~UartHost() override {
    child_->kill(SIGKILL);
    child_->wait();
    std::signal(SIGCHLD, SIG_DFL);
  }
  int sessions() const override { return static_cast<int>(local_test::count_of(child_->out(), "session ")); }
  std::vector<int> results() override {
    EXPECT_TRUE(child_->wait_out(kSeriesDone, 600s)) << "the series did not end";
    std::vector<int> results;
    std::istringstream lines(child_->out());
    const std::string prefix = "data_publish_local res=";
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(prefix, 0) == 0) results.push_back(std::stoi(line.substr(prefix.size())));
    return results;
  }

 private:
  std::unique_ptr<testing_support::Child> child_;
};

const LinkSetup &uart_link() {
  static const LinkSetup link{
      "UART", 10s, "up/uart/will", local_test::kWillPayload,
      [] { return local_test::local_broker(TestNetwork::kServerAddress); },
      [](TestNetwork &net, const testing_support::Broker &, const SeriesPlan &plan) -> std::unique_ptr<HostedLink> {
        return std::make_unique<UartHost>(net, plan);
      }};
  return link;
}

// As for the local link: its broker drops it at 15 s.
LINK_CONDITION_TESTS(Uart, uart_link, 120s);

}  // namespace
