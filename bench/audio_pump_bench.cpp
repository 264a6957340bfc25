// CPU cost of system-audio capture: runs the real capture (keep-alive, loopback, FIFO)
// against the default playback device for a while, with a reader draining the FIFO the way
// FFmpeg does, and reports the process's CPU time as a share of one core. The reader's own
// reads are counted too, so the figure is an upper bound for the pump.
// Usage (inside scripts/with-desktop): audio_pump_bench [seconds]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "recording/system_audio.hpp"

namespace {
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto capture = ekr::start_system_audio("");
  if (!capture) {
    std::fprintf(stderr, "%s\n", capture.error().c_str());
    return 1;
  }
  const auto f = (*capture)->format();
  const int fd = ::open((*capture)->pipe_name().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;

  std::vector<char> buf(1 << 16);
  uint64_t bytes = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  capture->reset();
  ::close(fd);

  const double frame = f.bits_per_sample / 8.0 * f.channels;
  const double audio_s = static_cast<double>(bytes) / frame / f.sample_rate;
  std::printf("format: %u Hz, %u ch, %u bit%s\n", f.sample_rate, f.channels, f.bits_per_sample,
              f.is_float ? " float" : "");
  std::printf("wall %.2f s, audio delivered %.3f s (ratio %.4f)\n", wall, audio_s, audio_s / wall);
  std::printf("cpu %.3f s = %.3f%% of one core\n", cpu, 100.0 * cpu / wall);
  return 0;
}
