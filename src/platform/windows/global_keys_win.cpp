// Global keys on Windows: RegisterHotKey on a thread of our own, whose message queue gets
// the presses; taking and letting go happen on that thread too, as Windows requires.
#include <windows.h>

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "platform/global_keys.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {
namespace {

constexpr UINT kRequest = WM_APP + 7;

// The key's virtual-key code, 0 for none.
UINT virtual_key(const std::string& key) {
  if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9')))
    return static_cast<UINT>(key[0]);
  if (key.size() >= 2 && key[0] == 'F') {
    const int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return static_cast<UINT>(VK_F1 + n - 1);
  }
  static const std::map<std::string, UINT> named = {
      {"Space", VK_SPACE},   {"Print", VK_SNAPSHOT}, {"Pause", VK_PAUSE},
      {"Insert", VK_INSERT}, {"Delete", VK_DELETE},  {"Home", VK_HOME},
      {"End", VK_END},       {"PageUp", VK_PRIOR},   {"PageDown", VK_NEXT}};
  const auto it = named.find(key);
  return it == named.end() ? 0 : it->second;
}

struct Request {
  int id;
  bool take;
  UINT mods, vk;
  std::promise<DWORD> done;  // ERROR_SUCCESS or the error of RegisterHotKey
};

class Win32Keys final : public GlobalKeys {
 public:
  explicit Win32Keys(Pressed pressed) : pressed_(std::move(pressed)) {
    std::promise<DWORD> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] { loop(started); });
    thread_id_ = ready.get();
  }

  ~Win32Keys() override {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  std::expected<void, GrabError> grab(int id, const KeyCombo& combo) override {
    const UINT vk = virtual_key(combo.key);
    if (vk == 0) return std::unexpected(GrabError{GrabFailure::NoKey, combo.key});
    UINT mods = MOD_NOREPEAT;  // a held key is one press
    if (combo.ctrl) mods |= MOD_CONTROL;
    if (combo.shift) mods |= MOD_SHIFT;
    if (combo.alt) mods |= MOD_ALT;
    if (combo.super) mods |= MOD_WIN;
    const DWORD err = ask({id, true, mods, vk, {}});
    if (err == ERROR_SUCCESS) return {};
    if (err == ERROR_HOTKEY_ALREADY_REGISTERED)
      return std::unexpected(GrabError{GrabFailure::Taken, win::error_text(err)});
    return std::unexpected(
        GrabError{GrabFailure::Failed, "RegisterHotKey: " + win::error_text(err)});
  }

  void release(int id) override { ask({id, false, 0, 0, {}}); }

 private:
  DWORD ask(Request r) {
    auto answer = r.done.get_future();
    auto* owned = new Request(std::move(r));
    if (!::PostThreadMessageW(thread_id_, kRequest, 0, reinterpret_cast<LPARAM>(owned))) {
      const DWORD err = ::GetLastError();
      delete owned;
      return err;
    }
    return answer.get();
  }

  void loop(std::promise<DWORD>& started) {
    MSG msg;
    // The thread's queue exists from here on, so requests can be posted to it.
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    started.set_value(::GetCurrentThreadId());
    std::map<int, bool> taken;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_HOTKEY) {
        if (pressed_) pressed_(static_cast<int>(msg.wParam));
      } else if (msg.message == kRequest) {
        std::unique_ptr<Request> r(reinterpret_cast<Request*>(msg.lParam));
        if (taken.erase(r->id)) ::UnregisterHotKey(nullptr, r->id);
        DWORD err = ERROR_SUCCESS;
        if (r->take) {
          if (::RegisterHotKey(nullptr, r->id, r->mods, r->vk))
            taken[r->id] = true;
          else
            err = ::GetLastError();
        }
        r->done.set_value(err);
      }
    }
    for (const auto& [id, _] : taken) ::UnregisterHotKey(nullptr, id);
    // Requests still queued are answered, so no caller waits for ever.
    while (::PeekMessageW(&msg, nullptr, kRequest, kRequest, PM_REMOVE)) {
      std::unique_ptr<Request> r(reinterpret_cast<Request*>(msg.lParam));
      r->done.set_value(ERROR_INVALID_STATE);
    }
  }

  Pressed pressed_;
  std::thread thread_;
  DWORD thread_id_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<GlobalKeys>, std::string> GlobalKeys::open(Pressed pressed) {
  return std::make_unique<Win32Keys>(std::move(pressed));
}

// Windows has no desktop portal: RegisterHotKey above takes the keys itself.
std::expected<std::unique_ptr<ShortcutPortal>, std::string> ShortcutPortal::open(Activated) {
  return std::unexpected(std::string("Windows nie ma portalu skrótów"));
}

}  // namespace ekr::platform
