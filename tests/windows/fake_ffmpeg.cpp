// Plays FFmpeg's part for the Windows tests, where the real FFmpeg cannot show the case
// (an encoder that exits at once, a recorder that ignores "q") or is not installed. Its
// FAKE_* variables mean what they mean to the bash stand-in of the Linux tests
// (tests/support/ffmpeg), so a test asks both for a behaviour in the same words.
//   -version                         prints a version line
//   -f gdigrab -list_devices true    prints window titles the way gdigrab does
//   -f dshow -list_devices true      prints DirectShow devices; FAKE_DSHOW_FORM=headers
//                                    gives the form with section headers, otherwise each
//                                    device line ends in its type
//   -i FILE (nothing after)          describes the file: 1 s long, or what a join wrote
//   -f concat -i LIST ... OUT        joins the listed files one after the other into OUT
//   anything else is a recording: exits at once with code 1 when the value of -c:v is in
//   FAKE_FAIL_CODECS (space-separated), and at once with 0 when the output is "-" (the
//   encoder check); otherwise reads input 1 to its end when it is
//   a named pipe, and on "q" on standard input writes its arguments and the byte count to
//   its output file (the last argument) and exits 0. With FAKE_IGNORE_Q set it never
//   ends by itself; with FAKE_DIE_AFTER_MS set it dies that long after starting to
//   record (code 1, nothing written), like an FFmpeg killed or crashed mid-recording.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

void write_handle(DWORD which, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring value_after(const std::vector<std::wstring>& args, const wchar_t* key, int nth = 0) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == key && nth-- == 0) return args[i + 1];
  }
  return {};
}

bool has(const std::vector<std::wstring>& args, const wchar_t* s) {
  for (const auto& a : args)
    if (a == s) return true;
  return false;
}

int list_devices(const std::wstring& format) {
  if (format == L"gdigrab") {
    write_handle(STD_ERROR_HANDLE,
                 "[gdigrab @ 000001] \"desktop\"\r\n"
                 "  [gdigrab @ 000001] \"Bez tytułu — Notatnik\"\r\n"
                 "[gdigrab @ 000001] \"Ekranolog\"\r\n"
                 "dummy: Immediate exit requested\r\n");
    return 1;
  }
  if (env(L"FAKE_DSHOW_FORM") == L"headers") {
    write_handle(STD_ERROR_HANDLE,
                 "[dshow @ 000002] DirectShow video devices (some may be both video and audio "
                 "devices)\r\n"
                 "[dshow @ 000002]  \"Kamera USB\"\r\n"
                 "[dshow @ 000002]     Alternative name \"@device_pnp_\\\\?\\usb#vid_1\"\r\n"
                 "[dshow @ 000002] DirectShow audio devices\r\n"
                 "[dshow @ 000002]  \"Mikrofon (USB Audio)\"\r\n"
                 "[dshow @ 000002]     Alternative name \"@device_cm_{33D9A762}\\wave_{A1}\"\r\n"
                 "[dshow @ 000002]  \"Stereo Mix (Realtek)\"\r\n");
  } else {
    write_handle(STD_ERROR_HANDLE,
                 "[dshow @ 000002] \"Kamera USB\" (video)\r\n"
                 "[dshow @ 000002]   Alternative name \"@device_pnp_\\\\?\\usb#vid_1\"\r\n"
                 "[dshow @ 000002] \"Mikrofon (USB Audio)\" (audio)\r\n"
                 "[dshow @ 000002]   Alternative name \"@device_cm_{33D9A762}\\wave_{A1}\"\r\n"
                 "[dshow @ 000002] \"Mikrofon (USB Audio)\" (audio)\r\n");
  }
  write_handle(STD_ERROR_HANDLE, "dummy: Immediate exit requested\r\n");
  return 1;
}

// Reads the audio pipe the way FFmpeg's file input does, until the server closes it.
std::atomic<unsigned long long> g_audio_bytes{0};
void read_pipe(const std::wstring& name) {
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 100 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) WaitNamedPipeW(name.c_str(), 100);
  }
  if (h == INVALID_HANDLE_VALUE) {
    write_handle(STD_ERROR_HANDLE, "cannot open audio pipe\r\n");
    return;
  }
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) g_audio_bytes += got;
  CloseHandle(h);
}

int record(const std::vector<std::wstring>& args) {
  const std::wstring encoder = value_after(args, L"-c:v");
  const std::wstring failing = L" " + env(L"FAKE_FAIL_CODECS") + L" ";
  if (!encoder.empty() && failing.find(L" " + encoder + L" ") != std::wstring::npos) {
    write_handle(STD_ERROR_HANDLE, "Unknown encoder '" + utf8(encoder) + "'\r\n");
    return 1;
  }
  // The encoder check writes nothing: opening the encoder is all it asks.
  if (args.back() == L"-") return 0;
  std::thread reader;
  const std::wstring input1 = value_after(args, L"-i", 1);
  if (input1.rfind(L"\\\\.\\pipe\\", 0) == 0) reader = std::thread(read_pipe, input1);
  write_handle(STD_ERROR_HANDLE, "Output #0, mp4, to 'out':\r\n");
  if (const auto die_after = env(L"FAKE_DIE_AFTER_MS"); !die_after.empty()) {
    std::thread([ms = std::stoul(die_after)] {
      Sleep(static_cast<DWORD>(ms));
      write_handle(STD_ERROR_HANDLE, "Capture device lost\r\n");
      ExitProcess(1);
    }).detach();
  }

  const bool ignore_q = !env(L"FAKE_IGNORE_Q").empty();
  char c = 0;
  DWORD got = 0;
  bool quit = false;
  while (!quit && ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1)
    quit = c == 'q' && !ignore_q;
  if (!quit) {
    // Like FFmpeg, the end of standard input alone does not end a recording.
    Sleep(INFINITE);
  }
  if (reader.joinable()) reader.join();

  std::string report;
  for (const auto& a : args) report += "arg " + utf8(a) + "\n";
  report += "audio_bytes " + std::to_string(g_audio_bytes.load()) + "\n";
  HANDLE out = CreateFileW(args.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  WriteFile(out, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
  CloseHandle(out);
  return 0;
}

std::string read_all(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int describe(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    write_handle(STD_ERROR_HANDLE, utf8(path) + ": No such file or directory\r\n");
    return 1;
  }
  const std::string text = read_all(path);
  double secs = 1;
  const auto at = text.rfind("stand-in-duration ");
  if (at != std::string::npos) secs = std::stod(text.substr(at + 18));
  char line[128];
  std::snprintf(line, sizeof line, "  Duration: %02d:%02d:%05.2f, start: 0.000000\r\n",
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60) % 60,
                secs - 60 * static_cast<int>(secs / 60));
  write_handle(STD_ERROR_HANDLE, "Input #0, stand-in, from '" + utf8(path) + "':\r\n" + line +
                                     "At least one output file must be specified\r\n");
  return 1;
}

int join(const std::vector<std::wstring>& args) {
  const std::wstring list = value_after(args, L"-i");
  std::istringstream lines(read_all(list));
  std::string out, key, value;
  double total = 0, last = 0;
  bool any = false;
  while (lines >> key >> value) {
    if (key == "file") {
      if (any) total += last;
      any = true;
      last = 1;
      const std::string name = value.substr(1, value.size() - 2);  // quoted
      out += read_all(std::wstring(name.begin(), name.end()));
    } else if (key == "outpoint") {
      const double until = std::stod(value);
      if (until < last) last = until;
    }
  }
  out += "stand-in-duration " + std::to_string(total + last) + "\n";
  HANDLE h = CreateFileW(args.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  CloseHandle(h);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (has(args, L"-version")) {
    write_handle(STD_OUTPUT_HANDLE,
                 "ffmpeg version 6.1-ekranolog-stand-in Copyright (c) 2000-2023\r\nbuilt for "
                 "tests\r\n");
    return 0;
  }
  if (has(args, L"-list_devices")) return list_devices(value_after(args, L"-f"));
  if (args.empty()) return 1;
  if (args.size() >= 2 && args[args.size() - 2] == L"-i") return describe(args.back());
  if (value_after(args, L"-f") == L"concat") return join(args);
  return record(args);
}
