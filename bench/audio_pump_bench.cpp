// CPU cost of system-audio capture: runs the real capture (keep-alive, loopback, FIFO)
// against the default playback device for a while, with a reader draining the FIFO the way
// FFmpeg does, and reports the CPU time of the capture and keep-alive threads (the reader,
// which is FFmpeg's work, is left out) as a share of one core. Given the process id of a
// baseline running alongside (run.sh starts PulseAudio's own recorder, parec, on the same
// monitor with the same fragment size), it reports the ratio to that baseline too, measured
// over the same seconds, so that a busy or slow machine does not skew the comparison.
// Usage (inside scripts/with-desktop): audio_pump_bench [seconds] [baseline pid]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feeds/sound_feed.hpp"
#include "recording/inputs.hpp"

namespace {
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// utime + stime of a /proc stat file, in clock ticks; 0 when it cannot be read.
long long stat_ticks(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold spaces; the fields after it are plain.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  return ticks;
}

std::set<std::string> own_threads() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(e.path().filename().string());
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string baseline = argc > 2 ? argv[2] : "";
  const auto before = own_threads();
  auto capture = ekr::start_system_sound("", ekr::sound_pipe_maker(ekr::platform::capture_api()));
  if (!capture) {
    std::fprintf(stderr, "%s\n", capture.error().c_str());
    return 1;
  }
  const auto f = (*capture)->format();
  const int fd = ::open((*capture)->pipe_name().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;

  std::vector<char> buf(1 << 16);
  uint64_t bytes = 0;
  std::vector<std::string> audio_threads;
  for (const auto& t : own_threads())
    if (!before.contains(t)) audio_threads.push_back("/proc/self/task/" + t + "/stat");
  auto audio_ticks = [&] {
    long long sum = 0;
    for (const auto& p : audio_threads) sum += stat_ticks(p);
    return sum;
  };
  const std::string baseline_stat = "/proc/" + baseline + "/stat";
  std::vector<long long> per0;
  for (const auto& p : audio_threads) per0.push_back(stat_ticks(p));
  const long long a0 = audio_ticks();
  const long long b0 = baseline.empty() ? 0 : stat_ticks(baseline_stat);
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
  const long long a1 = audio_ticks();
  std::string per_thread;
  for (std::size_t i = 0; i < audio_threads.size(); ++i) {
    const double share =
        100.0 * static_cast<double>(stat_ticks(audio_threads[i]) - per0[i]) /
        static_cast<double>(::sysconf(_SC_CLK_TCK)) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    per_thread += (i ? ", " : "") + std::to_string(share).substr(0, 5) + "%";
  }
  const long long b1 = baseline.empty() ? 0 : stat_ticks(baseline_stat);
  capture->reset();
  ::close(fd);

  const double frame = f.bits_per_sample / 8.0 * f.channels;
  const double audio_s = static_cast<double>(bytes) / frame / f.sample_rate;
  std::printf("format: %u Hz, %u ch, %u bit%s\n", f.sample_rate, f.channels, f.bits_per_sample,
              f.is_float ? " float" : "");
  std::printf("wall %.2f s, audio delivered %.3f s (ratio %.4f)\n", wall, audio_s, audio_s / wall);
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double audio_cpu = static_cast<double>(a1 - a0) / hz;
  std::printf("whole process (with the reader) %.3f s = %.3f%% of one core\n", cpu,
              100.0 * cpu / wall);
  std::printf("capture + keep-alive threads (%zu) %.2f s = %.3f%% of one core (target < 0.5%%)\n",
              audio_threads.size(), audio_cpu, 100.0 * audio_cpu / wall);
  std::printf("  per thread, in the order started (keep-alive, capture): %s\n", per_thread.c_str());
  if (!baseline.empty()) {
    const double base_cpu = static_cast<double>(b1 - b0) / hz;
    std::printf("baseline (pid %s) %.2f s = %.3f%% of one core; ratio ours / baseline %.2f\n",
                baseline.c_str(), base_cpu, 100.0 * base_cpu / wall,
                base_cpu > 0 ? audio_cpu / base_cpu : 0.0);
  }
  return 0;
}
