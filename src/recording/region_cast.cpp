/*
 * Ties a region to the one monitor holding it and cuts it out of that monitor's stream. Before the
 * desktop is asked, region_stream picks the monitor and its grant key; once frames arrive,
 * region_crop uses that result to check which monitor is really shown and turns the region into
 * stream pixels. The outline is separate: it looks up the helper program and the monitors for
 * itself, and a failure there yields an empty child instead of an error.
 */
#include "recording/region_cast.hpp"

#include <fmt/format.h>

#include "app/logger.hpp"
#include "feeds/screen_cast_feed.hpp"
#include "platform/display.hpp"
#include "platform/files.hpp"
#include "platform/region_draw.hpp"
#include "platform/session.hpp"
#include "recording/inputs.hpp"
#include "recording/region.hpp"
#include "sources/monitors.hpp"

namespace ekr::region {

std::expected<RegionStream, std::string> region_stream(const ffargs::Rect& region,
                                                       const std::vector<ffargs::Rect>& monitors) {
  const auto held = monitor_holding(region, monitors);
  if (!held) return std::unexpected(std::string(kOneMonitorOnWayland));
  RecordConfig cfg;
  cfg.source = "region";
  // The key includes the monitor index, so each monitor has its own grant; select_region builds
  // its key the same way, which lets a grant obtained while drawing serve the recording.
  return RegionStream{*held, screen_cast_token_key(cfg, held)};
}

// `monitors` must be the list region_stream was given, in the same order: stream.monitor indexes
// it without a bounds check.
std::expected<ffargs::Rect, std::string> region_crop(const ffargs::Rect& region,
                                                     const std::vector<ffargs::Rect>& monitors,
                                                     const RegionStream& stream,
                                                     const platform::CastSource& source,
                                                     uint32_t width, uint32_t height) {
  const auto raw = platform::read_monitors();
  const auto live = sources::monitor_infos(raw);
  // `shown` is an index into raw->monitors but is also used on `live`, so both must come from this
  // one reading and keep its order.
  const auto shown =
      raw ? cast_monitor(source, raw->monitors, width, height) : std::optional<std::size_t>();
  if (!shown) {
    log::warn("region: nie wiadomo, który ekran udostępnia pulpit ({}x{})", width, height);
    return std::unexpected(std::string(
        "Nie można nagrać obszaru: pulpit nie mówi, który ekran udostępnił, więc nie wiadomo, "
        "skąd wyciąć obszar"));
  }
  // Compared by place and size: the list read now may be ordered apart from the start's.
  const ffargs::Rect& wanted = monitors[stream.monitor];
  const auto is_wanted = [&](const sources::MonitorInfo& m) {
    return m.x == wanted.x && m.y == wanted.y && m.width == wanted.width &&
           m.height == wanted.height;
  };
  // A monitor moved or resized since the start fails this test too, even if it is the same screen.
  if (!is_wanted(live[*shown])) {
    // A grant of the wrong monitor would be honoured again at every start.
    forget_screen_cast_grant(stream.token_key);
    // The numbered name, counted from 1, remains when no current monitor has the wanted place and
    // size.
    std::string holding = fmt::format("Monitor {}", stream.monitor + 1);
    for (const auto& m : live)
      if (is_wanted(m)) holding = m.label;
    log::warn("region: pulpit udostępnił {} zamiast {}", live[*shown].label, holding);
    return std::unexpected(fmt::format(
        "Pulpit udostępnił ekran {}, a zaznaczony obszar leży na ekranie {}: rozpocznij "
        "nagrywanie ponownie i wybierz w oknie pulpitu ekran {}",
        live[*shown].label, holding, holding));
  }
  auto crop = stream_crop(region, wanted, width, height);
  if (crop) log::info("region: z obrazu ekranu {}: {}", live[*shown].label, describe(*crop));
  return crop;
}

std::optional<std::string> region_window_program() {
  const auto self = platform::executable_path();
  if (!self) return std::nullopt;
  const std::string sep = platform::path_separator();
  const auto cut = self->rfind(sep);
  if (cut == std::string::npos) return std::nullopt;
  // The separator stays in `dir`: /opt/bin/app gives /opt/bin/, so the second candidate is
  // /opt/bin/../libexec/ekranolog/ekranolog-region.
  const std::string dir = self->substr(0, cut + 1);
  for (const std::string& p :
       {dir + "ekranolog-region",
        dir + ".." + sep + "libexec" + sep + "ekranolog" + sep + "ekranolog-region"})
    if (platform::path_exists(p)) return p;
  return std::nullopt;
}

platform::Child show_region_outline(const ffargs::Rect& region, const std::string& log_dir) {
  if (!platform::compositor_has_layer_shell()) return {};
  const auto program = region_window_program();
  const auto raw = platform::read_monitors();
  if (!program || !raw) {
    log::warn("region: bez obwódki ({})",
              program ? "nie można odczytać ekranów" : "brak programu ekranolog-region");
    return {};
  }
  for (const auto& m : raw->monitors) {
    const ffargs::Rect r{m.x, m.y, m.width, m.height};
    // Testing against a list of one asks whether this monitor alone holds the whole region.
    if (!monitor_holding(region, {r})) continue;
    auto cmd = platform::hidden_command(*program);
    // The toolkit finds the monitor at its logical place; the region counts from its pixels.
    const auto [place_x, place_y] = m.logical.value_or(std::pair{m.x, m.y});
    // With a monitor at pixel x 1920 and a region at x 2020, the offset passed is 100, whatever
    // the logical place is.
    cmd.args = {"--outline",
                std::to_string(place_x),
                std::to_string(place_y),
                fmt::format("{}", m.scale),
                std::to_string(region.x - m.x),
                std::to_string(region.y - m.y),
                std::to_string(region.width),
                std::to_string(region.height)};
    auto log_file =
        platform::create_truncated(log_dir + platform::path_separator() + "region_outline.log");
    if (!log_file) {
      log::warn("region: bez obwódki: {}", log_file.error());
      return {};
    }
    auto child = platform::spawn_with_stdin_pipe(cmd, *log_file);
    if (!child) {
      log::warn("region: bez obwódki: {}", child.error().message);
      return {};
    }
    log::info("region: obwódka wokół {}", describe(region));
    // `*child` is not a plain local, so without std::move the return would try to copy it.
    return std::move(*child);
  }
  // Reached without a log line when no single monitor holds the region.
  return {};
}

}  // namespace ekr::region
