// Playback endpoints, the mix-format probe, loopback capture and the silent keep-alive
// stream through Core Audio (WASAPI). Every COM object has one owner; members are declared
// in the order they are obtained, so they are released in reverse.
#include <windows.h>
//
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <cstring>

#include "platform/audio.hpp"
#include "platform/mix_format_rules.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {

namespace {

using win::ComPtr;
using win::CoTaskMem;

// PKEY_Device_FriendlyName: {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14.
const PROPERTYKEY kFriendlyName{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// REFERENCE_TIME counts units of 100 ns, so 10,000,000 of them make one second. open_client asks
// for a buffer of this length.
constexpr REFERENCE_TIME kOneSecond = 10'000'000;

// COM for the calling thread, multithreaded apartment. A thread already in another
// apartment goes on as it is; COM stays initialised for the thread's life.
void init_com() { (void)::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

// COM must already be initialised on the calling thread, so callers run init_com first.
HRESULT create_enumerator(ComPtr<IMMDeviceEnumerator>& out) {
  return ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                            __uuidof(IMMDeviceEnumerator), out.put_void());
}

// An empty id picks the default playback endpoint for the console role. Any other id must be an
// endpoint id string, as read_render_endpoints puts into RawEndpoint::id, not a friendly name.
HRESULT get_device(IMMDeviceEnumerator* e, const std::string& id, ComPtr<IMMDevice>& out) {
  if (id.empty()) return e->GetDefaultAudioEndpoint(eRender, eConsole, out.put());
  const std::wstring wid = win::widen(id);
  return e->GetDevice(wid.c_str(), out.put());
}

MixFormat to_mix_format(const WAVEFORMATEX& wf) {
  WaveFormatFields f;
  f.format_tag = wf.wFormatTag;
  f.samples_per_sec = wf.nSamplesPerSec;
  f.channels = wf.nChannels;
  f.bits_per_sample = wf.wBitsPerSample;
  // cbSize counts the bytes that follow the plain WAVEFORMATEX. The extensible tail takes 22 of
  // them: 2 for the sample union, 4 for the channel mask and 16 for the GUID. Without this check
  // the cast could read past the allocated block.
  if (wf.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wf.cbSize >= 22) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wf);
    GuidBytes g{};
    // The GUID is copied as it lies in memory, so its first three fields are in little-endian byte
    // order, unlike in the printed form.
    std::memcpy(g.data(), &ext.SubFormat, g.size());
    f.sub_format = g;
  }
  return mix_format_from_wave_format(f);
}

// The objects of one opened stream, in the order they were obtained.
struct Opened {
  ComPtr<IMMDeviceEnumerator> enumerator;
  ComPtr<IMMDevice> device;
  ComPtr<IAudioClient> client;
  uint32_t frame_size = 0;
};

// Does the steps that loopback and keep-alive share: enumerator, device, client, mix format,
// Initialize. The client comes back initialised but not started; the caller must still fetch its
// service interface and call Start. Each failure names its OpenStep, and the objects obtained so
// far are released on return.
std::expected<Opened, OpenError> open_client(const std::string& device_id, DWORD stream_flags) {
  init_com();
  Opened o;
  if (FAILED(create_enumerator(o.enumerator)))
    return std::unexpected(
        OpenError{OpenStep::Connect, {}, "CoCreateInstance(MMDeviceEnumerator)"});
  if (FAILED(get_device(o.enumerator.get(), device_id, o.device)))
    return std::unexpected(OpenError{OpenStep::Device, {}, "GetDevice"});
  if (FAILED(o.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(o.client.put()))))
    return std::unexpected(OpenError{OpenStep::Stream, {}, "Activate(IAudioClient)"});
  CoTaskMem<WAVEFORMATEX> format;
  if (FAILED(o.client->GetMixFormat(format.put())) || !format.get())
    return std::unexpected(OpenError{OpenStep::Format, {}, "GetMixFormat"});
  // Bytes of one frame over all channels, e.g. 2 channels of 32-bit samples give 2 * 4 = 8. It is
  // taken here because the format is freed below.
  o.frame_size = format->nBlockAlign;
  // Shared mode with the engine's own mix format, so no conversion has to be negotiated. The zero
  // is the device period, which must be 0 in shared mode.
  const HRESULT hr = o.client->Initialize(AUDCLNT_SHAREMODE_SHARED, stream_flags, kOneSecond, 0,
                                          format.get(), nullptr);
  format.reset();
  // Keep-alive passes no stream flags and loopback passes one, so the flags tell which of the two
  // failed.
  if (FAILED(hr))
    return std::unexpected(OpenError{OpenStep::Stream, win::hresult_text(hr),
                                     stream_flags == 0 ? "Initialize" : "Initialize (loopback)"});
  return o;
}

class WasapiLoopback final : public LoopbackStream {
 public:
  WasapiLoopback(Opened o, ComPtr<IAudioCaptureClient> capture)
      : opened_(std::move(o)), capture_(std::move(capture)) {}
  WasapiLoopback(const WasapiLoopback&) = delete;
  WasapiLoopback& operator=(const WasapiLoopback&) = delete;
  // The capture service is let go before the client it came from, which opened_ releases
  // afterwards.
  ~WasapiLoopback() override { capture_.reset(); }

  uint32_t frame_size() const override { return opened_.frame_size; }

  // Has three outcomes: an error when the packet size cannot be read, an empty optional when
  // nothing is waiting, or a packet. The packet's data points into the engine's buffer, so it may
  // be used only until release().
  std::expected<std::optional<Packet>, std::string> next_packet() override {
    UINT32 size = 0;
    if (const HRESULT hr = capture_->GetNextPacketSize(&size); FAILED(hr))
      return std::unexpected(win::hresult_text(hr));
    if (size == 0) return std::optional<Packet>{};
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    // A failed GetBuffer is dropped: an empty packet makes the caller try again at once.
    if (FAILED(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr)))
      return Packet{0, false, nullptr};
    // From here a ReleaseBuffer is owed. The failure path above leaves this false, so releasing
    // its zero-frame packet does nothing.
    held_ = true;
    return Packet{frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, data};
  }

  // Pass the frame count of the packet just received: WASAPI accepts only that full count or 0,
  // and 0 leaves the packet to be read again. The flag is cleared first, so a second call has no
  // effect.
  void release(uint32_t frames) override {
    if (!held_) return;
    held_ = false;
    (void)capture_->ReleaseBuffer(frames);
  }

  void stop() override { (void)opened_.client->Stop(); }

 private:
  Opened opened_;
  ComPtr<IAudioCaptureClient> capture_;
  bool held_ = false;
};

class WasapiKeepalive final : public KeepaliveStream {
 public:
  WasapiKeepalive(Opened o, ComPtr<IAudioRenderClient> render, UINT32 buffer_frames)
      : opened_(std::move(o)), render_(std::move(render)), buffer_frames_(buffer_frames) {}
  WasapiKeepalive(const WasapiKeepalive&) = delete;
  WasapiKeepalive& operator=(const WasapiKeepalive&) = delete;
  ~WasapiKeepalive() override { render_.reset(); }

  // Fills whatever part of the buffer is free with silence. With a buffer of 48,000 frames and
  // 30,000 still queued, it adds 18,000. It has to be called again before the queued frames run
  // out, or the stream has nothing left to play.
  void top_up() override {
    UINT32 padding = 0;
    if (FAILED(opened_.client->GetCurrentPadding(&padding))) return;
    // Leaves a full buffer alone and keeps the unsigned subtraction below from wrapping round.
    if (padding >= buffer_frames_) return;
    const UINT32 free_frames = buffer_frames_ - padding;
    BYTE* data = nullptr;
    // Flagged silent: the engine plays silence without our writing a byte.
    if (SUCCEEDED(render_->GetBuffer(free_frames, &data)))
      (void)render_->ReleaseBuffer(free_frames, AUDCLNT_BUFFERFLAGS_SILENT);
  }

  void stop() override { (void)opened_.client->Stop(); }

 private:
  Opened opened_;
  ComPtr<IAudioRenderClient> render_;
  UINT32 buffer_frames_;
};

}  // namespace

// Reads the format from a client that is never initialised, so no stream is opened on the device.
// The error text starts with the step that failed.
std::expected<MixFormat, std::string> probe_mix_format(const std::string& device_id) {
  init_com();
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (const HRESULT hr = create_enumerator(enumerator); FAILED(hr))
    return std::unexpected("COM: " + win::hresult_text(hr));
  ComPtr<IMMDevice> device;
  if (const HRESULT hr = get_device(enumerator.get(), device_id, device); FAILED(hr))
    return std::unexpected((device_id.empty() ? "Default endpoint: " : "GetDevice: ") +
                           win::hresult_text(hr));
  ComPtr<IAudioClient> client;
  if (const HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(client.put()));
      FAILED(hr))
    return std::unexpected("Activate: " + win::hresult_text(hr));
  CoTaskMem<WAVEFORMATEX> format;
  if (const HRESULT hr = client->GetMixFormat(format.put()); FAILED(hr) || !format.get())
    return std::unexpected("GetMixFormat: " + win::hresult_text(hr));
  // Converted to our own type while the COM allocation is still alive; it is freed on the next
  // line.
  const MixFormat m = to_mix_format(*format.get());
  format.reset();
  client.reset();
  device.reset();
  enumerator.reset();
  return m;
}

// The outer nullopt means the list as a whole could not be read. An inner nullopt stands for one
// device that could not be fetched. A device whose id or name cannot be read is still listed, with
// that field left as it was or empty.
std::optional<std::vector<std::optional<RawEndpoint>>> read_render_endpoints() {
  init_com();
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(create_enumerator(enumerator))) return std::nullopt;
  ComPtr<IMMDeviceCollection> collection;
  if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put())))
    return std::nullopt;
  UINT count = 0;
  if (FAILED(collection->GetCount(&count))) return std::nullopt;
  std::vector<std::optional<RawEndpoint>> out;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(collection->Item(i, device.put())) || !device) {
      // Keeps the slot, so the result has one entry for each index the collection reported.
      out.emplace_back(std::nullopt);
      continue;
    }
    RawEndpoint e;
    CoTaskMem<wchar_t> id;
    // An id that cannot be converted exactly becomes empty, since an altered one would no longer
    // match any endpoint in GetDevice.
    if (SUCCEEDED(device->GetId(id.put())) && id.get())
      e.id = win::narrow_strict(id.get()).value_or(std::string());
    ComPtr<IPropertyStore> store;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.put()))) {
      PROPVARIANT value;
      ::PropVariantInit(&value);
      // The property may be absent or of another type, and pwszVal is meaningful only under
      // VT_LPWSTR.
      if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR &&
          value.pwszVal)
        e.name = win::narrow(value.pwszVal);
      ::PropVariantClear(&value);
    }
    out.emplace_back(std::move(e));
  }
  return out;
}

// Microphones come from FFmpeg's DirectShow listing on Windows.
std::optional<std::vector<std::string>> read_microphones() { return std::nullopt; }

// Returned unchanged, because FFmpeg's dshow input takes the microphone by its friendly name.
std::string resolve_microphone(const std::string& friendly_name) { return friendly_name; }

// FFmpeg reads the microphone itself here (dshow).
std::expected<MixFormat, std::string> probe_microphone_format(const std::string&) {
  return std::unexpected(std::string("DirectShow"));
}
std::expected<std::unique_ptr<LoopbackStream>, OpenError> open_microphone(
    const std::string&, const std::atomic<bool>*) {
  // Always refuses: no microphone stream is opened through WASAPI here.
  return std::unexpected(OpenError{OpenStep::Device, "DirectShow"});
}

std::string_view sound_system_name() { return "WASAPI"; }

std::string_view packet_read_failure() { return "GetNextPacketSize failed"; }

const char* packet_read_end_reason() { return "GetNextPacketSize error"; }

// Loopback records what a playback endpoint is playing, so device_id names an output, not a
// microphone. The capture service is obtained before Start, and the stream is already running when
// it is handed out. On a failure the service is released before the client, being declared after
// it.
std::expected<std::unique_ptr<LoopbackStream>, OpenError> open_loopback(
    const std::string& device_id, const std::atomic<bool>* /*stop: WASAPI opens at once*/) {
  auto o = open_client(device_id, AUDCLNT_STREAMFLAGS_LOOPBACK);
  if (!o) return std::unexpected(o.error());
  ComPtr<IAudioCaptureClient> capture;
  if (FAILED(o->client->GetService(__uuidof(IAudioCaptureClient),
                                   reinterpret_cast<void**>(capture.put()))))
    return std::unexpected(OpenError{OpenStep::Stream, {}, "GetService(IAudioCaptureClient)"});
  if (const HRESULT hr = o->client->Start(); FAILED(hr))
    return std::unexpected(OpenError{OpenStep::Start, win::hresult_text(hr), "Start"});
  return std::make_unique<WasapiLoopback>(std::move(*o), std::move(capture));
}

// Opens an ordinary playback stream, with no flags. No silence is queued here, so the first
// top_up() finds the whole buffer free and fills it.
std::expected<std::unique_ptr<KeepaliveStream>, OpenError> open_keepalive(
    const std::string& device_id, const std::atomic<bool>* /*stop: WASAPI opens at once*/) {
  auto o = open_client(device_id, 0);
  if (!o) return std::unexpected(o.error());
  ComPtr<IAudioRenderClient> render;
  if (FAILED(o->client->GetService(__uuidof(IAudioRenderClient),
                                   reinterpret_cast<void**>(render.put()))))
    return std::unexpected(OpenError{OpenStep::Stream, {}, "GetService(IAudioRenderClient)"});
  // The engine may grant a buffer of another length than the second asked for, so top_up() works
  // from the real size.
  UINT32 frames = 0;
  if (FAILED(o->client->GetBufferSize(&frames)))
    return std::unexpected(OpenError{OpenStep::Stream, {}, "GetBufferSize"});
  if (const HRESULT hr = o->client->Start(); FAILED(hr))
    return std::unexpected(OpenError{OpenStep::Start, win::hresult_text(hr), "Start"});
  // Ownership of the client and its service moves into the stream object, whose destructor
  // releases them.
  return std::make_unique<WasapiKeepalive>(std::move(*o), std::move(render), frames);
}

}  // namespace ekr::platform
