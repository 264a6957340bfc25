#include "recording/region_cast.hpp"

#include <fmt/format.h>

#include "app/logger.hpp"
#include "platform/display.hpp"
#include "recording/region.hpp"
#include "recording/screen_cast_feed.hpp"
#include "sources/monitors.hpp"

namespace ekr::region {

std::expected<RegionStream, std::string> region_stream(const ffargs::Rect& region,
                                                       const std::vector<ffargs::Rect>& monitors) {
  const auto held = monitor_holding(region, monitors);
  if (!held) return std::unexpected(std::string(kOneMonitorOnWayland));
  RecordConfig cfg;
  cfg.source = "region";
  return RegionStream{*held, screen_cast_token_key(cfg, held)};
}

std::expected<ffargs::Rect, std::string> region_crop(const ffargs::Rect& region,
                                                     const std::vector<ffargs::Rect>& monitors,
                                                     const RegionStream& stream,
                                                     const platform::CastSource& source,
                                                     uint32_t width, uint32_t height) {
  const auto raw = platform::read_monitors();
  const auto live = sources::monitor_infos(raw);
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
  if (!is_wanted(live[*shown])) {
    // A grant of the wrong monitor would be honoured again at every start.
    forget_screen_cast_grant(stream.token_key);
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

}  // namespace ekr::region
