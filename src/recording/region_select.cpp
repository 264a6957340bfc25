#include "recording/region_select.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <sstream>

#include "app/logger.hpp"
#include "feeds/screen_cast_feed.hpp"
#include "platform/capture_api.hpp"
#include "platform/display.hpp"
#include "platform/files.hpp"
#include "platform/region_draw.hpp"
#include "platform/screen_cast.hpp"
#include "platform/session.hpp"
#include "recording/inputs.hpp"
#include "recording/region.hpp"
#include "recording/region_cast.hpp"
#include "sources/monitors.hpp"
#include "text/text.hpp"

namespace ekr::region {
namespace {

template <class T>
bool read_number(std::string_view word, T& out) {
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && end == word.data() + word.size();
}

// slop: an outline the colour of the page's accent, two pixels thick, drawn around what is
// selected; a click on a window (without dragging) selects that window; any key, Esc among
// them, cancels.
platform::Command slop_command() {
  auto cmd = platform::hidden_command("slop");
  cmd.args = {"-f", "%x %y %w %h", "-b", "2", "-c", "0.2,0.55,1,0.9", "-q"};
  return cmd;
}

// slurp (wlroots desktops): the rest of the screen dimmed, the same outline, the size shown
// while dragging; Esc or the right button cancels. It answers in the compositor's logical
// coordinates.
platform::Command slurp_command() {
  auto cmd = platform::hidden_command("slurp");
  cmd.args = {"-f", "%x %y %w %h", "-d", "-b", "#00000066", "-c", "#338cffe6", "-w", "2"};
  return cmd;
}

// Runs slop or slurp: what it drew, nullopt for a cancel, or the text the user sees;
// `missing` tells that the tool is not installed.
std::expected<std::optional<ffargs::Rect>, std::string> run_tool(platform::Command cmd,
                                                                 std::string_view tool,
                                                                 bool* missing = nullptr) {
  auto run = platform::run_to_completion(cmd, true, true);
  if (!run) {
    if (missing) *missing = run.error().not_found;
    if (run.error().not_found)
      return std::unexpected(
          fmt::format("Nie znaleziono programu {}, który zaznacza obszar ekranu: zainstaluj "
                      "pakiet {}.",
                      tool, tool));
    return std::unexpected(fmt::format("Nie można uruchomić {}: {}", tool, run.error().message));
  }
  return read_selection(*run, tool);
}

// One frame as B, G, R, padding bytes, which the selection window shows as it is.
std::string bgrx_bytes(const platform::CastFrame& f) {
  std::string out(f.view.begin(), f.view.end());
  if (f.layout == platform::PixelLayout::RGBx || f.layout == platform::PixelLayout::RGBA)
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return out;
}

struct StillDrawing {
  std::optional<ffargs::Rect> drawn;  // in pixels of the virtual desktop; nullopt: cancelled
  std::string restore_token;          // the grant of the monitor it was drawn on
};

// Where no program may draw over the screens (GNOME, KDE Plasma) or slurp is missing: the
// desktop's dialog shares one monitor, one frame of it is shown full screen on that monitor,
// and what the user drags there comes back in that monitor's pixels.
std::expected<StillDrawing, std::string> draw_on_still_frame() {
  constexpr const char* kCannot = "Nie można pokazać zaznaczania obszaru: ";
  const auto program = region_window_program();
  if (!program)
    return std::unexpected(std::string(kCannot) +
                           "brak programu ekranolog-region obok programu Ekranolog");
  platform::ScreenCastRequest req;  // no kept grant: the user picks the monitor to draw on
  auto cast = platform::open_screen_cast(req);
  if (!cast) return std::unexpected(kCannot + cast.error());
  platform::CastFrame frame;
  if (!(*cast)->next_frame(frame, 0, std::chrono::seconds(10)))
    return std::unexpected(kCannot +
                           (*cast)->ended().value_or(std::string("pulpit nie przysłał obrazu")));
  const auto raw = platform::read_monitors();
  const auto shown = raw ? cast_monitor((*cast)->source(), raw->monitors, frame.width, frame.height)
                         : std::optional<std::size_t>();
  if (!shown)
    return std::unexpected(std::string(
        "Nie można zaznaczyć obszaru: pulpit nie mówi, który ekran udostępnił, więc nie "
        "wiadomo, gdzie leży to, co zaznaczono"));
  const platform::RawMonitor& monitor = raw->monitors[*shown];

  auto dir = platform::private_runtime_dir();
  if (!dir) return std::unexpected(kCannot + dir.error());
  const std::string path = *dir + platform::path_separator() +
                           fmt::format("region-frame-{}.raw", platform::process_id());
  {
    auto file = platform::create_truncated(path);
    if (!file) return std::unexpected(kCannot + file.error());
    if (!platform::write_all(*file, bgrx_bytes(frame))) {
      platform::remove_file(path);
      return std::unexpected(std::string(kCannot) + "nie można zapisać obrazu ekranu");
    }
  }
  StillDrawing result{std::nullopt, (*cast)->restore_token()};
  const uint32_t fw = frame.width, fh = frame.height;
  // The frame is taken: the desktop stops sharing while the user draws.
  frame = {};
  cast->reset();
  log::info("select_region: zaznaczanie na obrazie ekranu {} ({}x{})",
            monitor.device_name.value_or("?"), fw, fh);

  auto cmd = platform::hidden_command(*program);
  // The toolkit finds the monitor at its logical place.
  const auto [place_x, place_y] = monitor.logical.value_or(std::pair{monitor.x, monitor.y});
  cmd.args = {path, std::to_string(fw), std::to_string(fh), std::to_string(place_x),
              std::to_string(place_y)};
  auto run = platform::run_to_completion(cmd, true, true);
  platform::remove_file(path);
  if (!run) return std::unexpected(kCannot + run.error().message);
  auto drawn = read_selection(*run, "ekranolog-region");
  if (!drawn) return std::unexpected(drawn.error());
  if (*drawn)
    result.drawn =
        from_stream(**drawn, {monitor.x, monitor.y, monitor.width, monitor.height}, fw, fh);
  return result;
}

}  // namespace

std::expected<std::optional<ffargs::Rect>, std::string> read_selection(
    const platform::CapturedOutput& run, std::string_view tool) {
  if (run.exit_code == 1) return std::nullopt;
  const std::string said = text::decode_lossy(run.stdout_bytes);
  if (run.exit_code != 0) {
    const std::string why = text::decode_lossy(run.stderr_bytes);
    return std::unexpected(
        fmt::format("Zaznaczanie obszaru nie powiodło się ({} zakończył się "
                    "kodem {}): {}",
                    tool, run.exit_code, why.empty() ? "brak szczegółów" : why));
  }
  std::istringstream words(said);
  std::string x, y, w, h, extra;
  ffargs::Rect r;
  if (!(words >> x >> y >> w >> h) || (words >> extra) || !read_number(x, r.x) ||
      !read_number(y, r.y) || !read_number(w, r.width) || !read_number(h, r.height))
    return std::unexpected(
        fmt::format("Zaznaczanie obszaru nie powiodło się: {} podał „{}”", tool, said));
  return r;
}

std::expected<nlohmann::ordered_json, std::string> select_region() {
  const auto api = platform::capture_api();
  std::expected<std::optional<ffargs::Rect>, std::string> drawn;
  std::string still_grant;  // the monitor's grant when drawn on its still frame
  if (api == platform::CaptureApi::PipeWire) {
    bool slurp_missing = false;
    const bool over_screens = platform::compositor_has_layer_shell();
    if (over_screens) {
      drawn = run_tool(slurp_command(), "slurp", &slurp_missing);
      if (drawn && *drawn) {
        std::vector<LayoutMonitor> layout;
        if (const auto raw = platform::read_monitors())
          for (const auto& m : raw->monitors)
            layout.push_back({{m.x, m.y, m.width, m.height}, m.scale, m.logical});
        // Refused here, in the units it was drawn in: once in pixels, a rectangle across
        // scaled monitors can look as if it lay on one of them.
        if (!layout.empty() && !logical_monitor_holding(**drawn, layout)) {
          log::warn("select_region: {} (jednostki pulpitu) przechodzi przez kilka ekranów",
                    describe(**drawn));
          return std::unexpected(std::string(kOneMonitorOnWayland));
        }
        drawn = from_logical(**drawn, layout);
      }
      if (slurp_missing) log::info("select_region: brak slurp, zaznaczanie na obrazie ekranu");
    }
    if (!over_screens || slurp_missing) {
      auto still = draw_on_still_frame();
      if (!still) {
        drawn = std::unexpected(still.error());
      } else {
        drawn = still->drawn;
        still_grant = std::move(still->restore_token);
      }
    }
  } else if (api == platform::CaptureApi::Gdigrab) {
    auto own = platform::draw_region();
    if (!own) {
      log::error("select_region: {}", own.error());
      return std::unexpected("Nie można pokazać zaznaczania obszaru: " + own.error());
    }
    drawn = *own ? std::optional(ffargs::Rect{(*own)->x, (*own)->y, (*own)->width, (*own)->height})
                 : std::nullopt;
  } else {
    auto cmd = slop_command();
    if (const std::string display = platform::display_name(); !display.empty())
      cmd.args.insert(cmd.args.end(), {"-x", display});
    drawn = run_tool(std::move(cmd), "slop");
  }
  if (!drawn) {
    log::warn("select_region: {}", drawn.error());
    return std::unexpected(drawn.error());
  }
  if (!*drawn) {
    log::info("select_region: anulowane");
    return nlohmann::ordered_json(nullptr);
  }
  const auto monitors = live_monitor_rects();
  auto fitted = fit_region(**drawn, monitors);
  if (!fitted) return std::unexpected(fitted.error());
  if (api == platform::CaptureApi::PipeWire) {
    const auto held = monitor_holding(*fitted, monitors);
    if (!held) return std::unexpected(std::string(kOneMonitorOnWayland));
    // The recording of this region uses that monitor's grant: the desktop asks once.
    if (!still_grant.empty()) {
      RecordConfig cfg;
      cfg.source = "region";
      keep_screen_cast_grant(screen_cast_token_key(cfg, held), still_grant);
    }
  }
  log::info("select_region: {}", describe(*fitted));
  return nlohmann::ordered_json{
      {"x", fitted->x}, {"y", fitted->y}, {"width", fitted->width}, {"height", fitted->height}};
}

std::vector<ffargs::Rect> live_monitor_rects() {
  std::vector<ffargs::Rect> rects;
  for (const auto& m : sources::monitor_infos(platform::read_monitors()))
    rects.push_back({m.x, m.y, m.width, m.height});
  return rects;
}

}  // namespace ekr::region
