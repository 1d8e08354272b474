// bench_sink PORT: the HTTP backend behind lighttpd. It reads each request
// with its body (Content-Length), discards the body as fast as it arrives and
// answers 200 with a server-info document that also names the number of body
// bytes read, so the benchmark can tell that an upload arrived whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1 << 20;

bool send_all(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

long long content_length(const std::string &head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) return std::atoll(head.c_str() + at + 15);
  }
  return 0;
}

// One request per connection: lighttpd talks HTTP/1.0 to its backends.
void serve(int fd) {
  std::vector<char> buffer(kChunk);
  std::string head;
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      close(fd);
      return;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
    end = head.find("\r\n\r\n");
  }
  long long expected = content_length(head);
  long long received = static_cast<long long>(head.size() - (end + 4));
  while (received < expected) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += n;
  }
  const std::string body = "{\"resultCode\":\"0\",\"received\":" + std::to_string(received) +
                           ",\"data\":{\"deviceKey\":\"bench-device\",\"mqsUrl\":{\"host\":\"127.0.0.1\","
                           "\"port\":\"8883\",\"user\":\"bench\",\"passwd\":\"secret\"}},"
                           "\"mqsUrl\":{\"ssl\":1,\"qos\":0,\"encrypt\":0}}";
  send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listener, 64) != 0) {
    std::perror("bench_sink");
    return 1;
  }
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
