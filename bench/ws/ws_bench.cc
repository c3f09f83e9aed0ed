// Sends a 10 MB text message (an image as a data URL, the system's largest
// kind of request) over a WebSocket to the fake endpoint, with and without
// compression, and reports the throughput and the client's CPU per MB.
//
// The endpoint runs in a child process so that the client's CPU figure
// (getrusage of this process: the sending thread and the connection's io
// thread) holds nothing of the server's reading and inflating. Each send is
// timed up to the endpoint's one-line acknowledgement.
//
//   ws_bench [iterations]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/core/context.h"
#include "base/core/format.h"
#include "browser/testing/fake_endpoint.h"
#include "browser/websocket.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Base64 of random bytes, as a PNG (already compressed) is in a data URL.
std::string DataUrlPayload(size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 rng(42);
  std::string text =
      "{\"id\":1,\"method\":\"Runtime.callFunctionOn\",\"params\":{\"arguments\":"
      "[{\"value\":\"data:image/png;base64,";
  while (text.size() < size - 8) text.push_back(kAlphabet[rng() & 63]);
  text += "\"}]}}";
  return text;
}

// The child: an endpoint that acknowledges every message. Writes its port
// to `port_fd` and lives until `stop_fd` reaches end of file.
[[noreturn]] void Serve(int port_fd, int stop_fd) {
  browser::testing::FakeEndpoint endpoint({.record = false});
  endpoint.SetHandler([](browser::testing::FakeEndpoint::Session& s, std::string_view) {
    s.SendText("{\"id\":1,\"result\":{}}");
  });
  const int port = endpoint.port();
  if (write(port_fd, &port, sizeof(port)) != sizeof(port)) _exit(1);
  char c;
  while (read(stop_fd, &c, 1) > 0) {
  }
  _exit(0);
}

int Run(const std::string& url, bool compression, int iterations, const std::string& payload) {
  auto ws = browser::DialWebSocket(base::Context::Background(), url,
                                   {.write_buffer_size = 103809024, .compression = compression});
  if (!ws.ok()) {
    std::fputs(base::Format("dial: %v\n", ws.error()).c_str(), stderr);
    return 1;
  }
  browser::OutgoingMessage msg;
  std::string reply;
  double wall = 0, cpu = 0;
  for (int i = -1; i < iterations; ++i) {  // the first round warms up
    msg.Clear();
    msg.buffer() += payload;  // Send masks in place: rebuild outside the clock
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (base::Error err = (*ws)->Send(msg)) {
      std::fputs(base::Format("send: %v\n", err).c_str(), stderr);
      return 1;
    }
    if (base::Error err = (*ws)->Read(&reply)) {
      std::fputs(base::Format("read: %v\n", err).c_str(), stderr);
      return 1;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (i < 0) continue;
    wall += std::chrono::duration<double>(t1 - t0).count();
    cpu += CpuSeconds() - cpu0;
  }
  const double mb = static_cast<double>(payload.size()) * iterations / 1e6;
  const auto us_per_mb = static_cast<int64_t>(cpu * 1e6 / mb);
  std::fputs(base::Format("%-12s %d x %d bytes: %d MB/s, client CPU %d.%03d ms/MB\n",
                          compression ? "compressed" : "plain", iterations, payload.size(),
                          static_cast<int64_t>(mb / wall), us_per_mb / 1000, us_per_mb % 1000)
                 .c_str(),
             stdout);
  (void)(*ws)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 10;
  int port_pipe[2], stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(stop_pipe[1]);
    Serve(port_pipe[1], stop_pipe[0]);
  }
  close(stop_pipe[0]);
  int port = 0;
  if (read(port_pipe[0], &port, sizeof(port)) != sizeof(port)) return 1;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/bench";
  const std::string payload = DataUrlPayload(10 * 1000 * 1000);
  int rc = Run(url, false, iterations, payload);
  if (rc == 0) rc = Run(url, true, iterations, payload);
  close(stop_pipe[1]);
  waitpid(child, nullptr, 0);
  return rc;
}
