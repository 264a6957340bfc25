#pragma once
// A COM callback object around a C++ function: what WebView2 wants for every completion and
// event handler. Reference counted like any COM object; the function runs on the thread that
// WebView2 calls it on (the window's).
#include <windows.h>
//
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

namespace ekr::shell::win {

template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  Handler(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  ~Handler() = default;
  const IID& iid_;
  Fn fn_;
  std::atomic<ULONG> refs_{1};
};

// A new handler; the caller holds the one reference and releases it after handing it over.
template <class Interface, class... Args>
Interface* make_handler(const IID& iid, std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
  return new Handler<Interface, Args...>(iid, std::move(fn));
}

}  // namespace ekr::shell::win
