/*
 * Sends each log line to one size-limited file and, on request, standard output. install() builds
 * the sinks first and then registers two loggers that share them, so lines from both targets land
 * in the same file and count towards the same limit. Each sink turns a message into a UTC text
 * line with its own formatter. The base sink's mutex guards the byte count and the stream while a
 * line is written.
 */
#include "app/logger.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/files.hpp"

namespace ekr::log {
namespace {

// [2025-03-07][14:05:09][app_lib][INFO] message
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const char* level = msg.level == spdlog::level::err    ? "ERROR"
                        : msg.level == spdlog::level::warn ? "WARN"
                                                           : "INFO";
    fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()), level);
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // spdlog clones the formatter when a logger has several sinks, so that each sink owns one; there
  // is no state to carry over.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// One file, never rotated to a second: when a write would pass the limit the file is
// started afresh.
class SizeLimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SizeLimitedFileSink(std::string path, uint64_t max_bytes)
      : path_(utf8_path(path)), max_(max_bytes) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    // A file already at the limit is dropped here, before open() would append to it.
    if (!ec && size >= max_) std::filesystem::remove(path_, ec);
    open();
  }
  bool ok() const { return out_.good(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const uint64_t pending = buf.size();
    // With a limit of 100, 90 bytes held and 20 pending, 110 > 100 starts a new file that then
    // holds 20; reaching exactly 100 does not. An empty file takes even a line longer than the
    // limit, whole.
    if (size_ > 0 && size_ + pending > max_) {
      out_.close();
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      open();
    }
    out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    out_.flush();
    size_ += pending;
  }
  void flush_() override { out_.flush(); }

 private:
  void open() {
    out_.open(path_, std::ios::binary | std::ios::app);
    std::error_code ec;
    const auto s = std::filesystem::file_size(path_, ec);
    // Append mode keeps earlier content, so counting resumes from the size on disk, also when a
    // removal failed.
    size_ = ec ? 0 : s;
  }
  // Our paths are UTF-8; a plain std::string path would be read in the ANSI code page on
  // Windows and break on a folder name outside it.
  static std::filesystem::path utf8_path(const std::string& s) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
  }
  std::filesystem::path path_;
  uint64_t max_;
  uint64_t size_ = 0;
  std::ofstream out_;
};

}  // namespace

std::expected<void, std::string> install(const std::string& log_dir, bool to_stdout,
                                         uint64_t max_bytes) {
  if (auto r = platform::create_dirs(log_dir); !r) return std::unexpected(r.error());
  auto file = std::make_shared<SizeLimitedFileSink>(log_dir + "/Ekranolog.log", max_bytes);
  if (!file->ok()) return std::unexpected("nie można otworzyć pliku logu w " + log_dir);
  std::vector<spdlog::sink_ptr> sinks{file};
  if (to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  // Registering a name twice throws in spdlog, so old loggers go first. Doing it only after the
  // file has opened leaves them in place when install() fails.
  uninstall();
  for (const char* name : {"app_lib", "app_lib::audio"}) {
    auto l = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    l->set_formatter(std::make_unique<LineFormatter>());
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    spdlog::register_logger(l);
  }
  return {};
}

void uninstall() {
  spdlog::drop("app_lib");
  spdlog::drop("app_lib::audio");
}

// False before install() and after uninstall(), when the lookup finds no logger.
bool info_enabled() {
  auto l = spdlog::get("app_lib");
  return l && l->should_log(spdlog::level::info);
}

}  // namespace ekr::log
