#include "recording/region_select.hpp"

#include <fmt/format.h>

#include <charconv>
#include <sstream>

#include "app/logger.hpp"
#include "platform/capture_api.hpp"
#include "platform/display.hpp"
#include "platform/region_draw.hpp"
#include "platform/session.hpp"
#include "recording/region.hpp"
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

// Runs slop or slurp: what it drew, nullopt for a cancel, or the text the user sees.
std::expected<std::optional<ffargs::Rect>, std::string> run_tool(platform::Command cmd,
                                                                 std::string_view tool) {
  auto run = platform::run_to_completion(cmd, true, true);
  if (!run) {
    if (run.error().not_found)
      return std::unexpected(
          fmt::format("Nie znaleziono programu {}, który zaznacza obszar ekranu: zainstaluj "
                      "pakiet {}.",
                      tool, tool));
    return std::unexpected(fmt::format("Nie można uruchomić {}: {}", tool, run.error().message));
  }
  return read_selection(*run, tool);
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
  if (api == platform::CaptureApi::PipeWire) {
    if (!platform::compositor_has_layer_shell())
      return std::unexpected(std::string(
          "Zaznaczanie obszaru nie jest dostępne na tym pulpicie Wayland: pulpit nie pozwala "
          "programom rysować nad ekranami (wlr-layer-shell, który mają sway i inne pulpity "
          "wlroots)"));
    drawn = run_tool(slurp_command(), "slurp");
    if (drawn && *drawn) {
      std::vector<LayoutMonitor> layout;
      if (const auto raw = platform::read_monitors())
        for (const auto& m : raw->monitors)
          layout.push_back({{m.x, m.y, m.width, m.height}, m.scale});
      drawn = from_logical(**drawn, layout);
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
  if (api == platform::CaptureApi::PipeWire && !monitor_holding(*fitted, monitors))
    return std::unexpected(std::string(kOneMonitorOnWayland));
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
