/*
 * Checks the geometry between a rectangle the user selects and the pixels that get recorded.
 * Rectangles arrive as preview text, as a selection tool's answer, in logical units or drawn on a
 * stream frame; they are turned into desktop pixels, fitted to the monitors and, for a stream, cut
 * out as a crop. With scaled monitors, place_logical_monitors_in_pixels has to run before the
 * layout is built, since it gives them pixel places that don't overlap and keeps their logical
 * ones. The checks are mainly tables of cases, with same() comparing rectangles and describe()
 * printing a mismatch.
 */
#include "recording/region.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/display.hpp"
#include "recording/region_select.hpp"

namespace ekr::region {
namespace {

using ffargs::Rect;

bool same(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Two heads side by side as the test desktop has them, and a layout with one left of and
// above the primary (negative coordinates) and heads of different heights.
const std::vector<Rect> kSideBySide = {{0, 0, 960, 1080}, {960, 0, 960, 1080}};
// The left head spans y -200 to 824 and the primary 0 to 1080, so the box around both has corners
// that no monitor covers.
const std::vector<Rect> kLeftAbove = {{0, 0, 1920, 1080}, {-1280, -200, 1280, 1024}};

// The result is the box around the parts that lie on monitors, with its sides then rounded down to
// even numbers. From {-51, -10, 151, 100} the part right of and below the origin is 100 × 90.
// Across heads of different heights the box may still hold an uncovered corner: {-300, -300, 600,
// 600} starts at y -200 because the left head does, although the primary begins at 0.
TEST(RegionRules, FitsTheRectangleToTheMonitors) {
  struct Case {
    const char* what;
    Rect wanted;
    const std::vector<Rect>* monitors;
    Rect fitted;
  };
  const std::vector<Case> cases = {
      {"inside one monitor stays as it is",
       {100, 200, 640, 480},
       &kSideBySide,
       {100, 200, 640, 480}},
      {"across both heads stays whole", {800, 100, 400, 300}, &kSideBySide, {800, 100, 400, 300}},
      {"odd sides round down", {100, 200, 641, 481}, &kSideBySide, {100, 200, 640, 480}},
      {"beyond the right edge is cut there",
       {1800, 900, 400, 400},
       &kSideBySide,
       {1800, 900, 120, 180}},
      {"before the origin is cut there, odd side then rounded",
       {-51, -10, 151, 100},
       &kSideBySide,
       {0, 0, 100, 90}},
      {"the whole desktop and more is the whole desktop",
       {-5000, -5000, 20000, 20000},
       &kSideBySide,
       {0, 0, 1920, 1080}},
      {"negative offsets left of and above the primary",
       {-1200, -150, 500, 301},
       &kLeftAbove,
       {-1200, -150, 500, 300}},
      {"across heads of different heights: the part the monitors cover",
       {-300, -300, 600, 600},
       &kLeftAbove,
       {-300, -200, 600, 500}},
      {"exactly the minimum", {10, 10, 32, 33}, &kSideBySide, {10, 10, 32, 32}},
      {"sides near the 32-bit limit do not overflow",
       {2147483000, 0, 4294967295u, 100},
       &kSideBySide,
       {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = fit_region(c.wanted, *c.monitors);
    // A zero width in the table stands for a refusal. The row near the 32-bit limit has its right
    // edge at 6442450295, which must not wrap round into the desktop.
    if (c.fitted.width == 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(same(*got, c.fitted)) << describe(*got);
  }
}

// The minimum is applied after cutting and rounding, and the message names the size that was left:
// 31 wide is reported as 30, and 300 wide from x 1900 as the 20 pixels before the edge at 1920.
// The gap row needs each monitor to be looked at by itself, since y 900 is below the 800-pixel
// head but still inside the box around both.
TEST(RegionRules, RefusesWhatCannotBeRecorded) {
  struct Case {
    const char* what;
    Rect wanted;
    std::vector<Rect> monitors;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no rectangle yet", {100, 100, 0, 0}, kSideBySide, "Nie zaznaczono obszaru do nagrania"},
      {"no monitors", {0, 0, 100, 100}, {}, "Brak dostępnych monitorów"},
      {"right of every monitor",
       {1920, 0, 100, 100},
       kSideBySide,
       "Zaznaczony obszar leży poza wszystkimi ekranami"},
      {"in the gap below the shorter head",
       {-1280, 900, 200, 100},
       {{0, 0, 1920, 1080}, {-1280, 0, 1280, 800}},
       "Zaznaczony obszar leży poza wszystkimi ekranami"},
      {"too narrow",
       {10, 10, 31, 400},
       kSideBySide,
       "Zaznaczony obszar jest za mały (30 × 400 od (10, 10)): najmniej 32 × 32 pikseli na "
       "ekranie"},
      {"too small once clamped",
       {1900, 500, 300, 300},
       kSideBySide,
       "Zaznaczony obszar jest za mały (20 × 300 od (1900, 500)): najmniej 32 × 32 pikseli na "
       "ekranie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = fit_region(c.wanted, c.monitors);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

// Finds the index of the one monitor that contains the rectangle completely. Shared edges count as
// inside: 1000 + 920 ends exactly at 1920. A rectangle over a seam has no holder, as with x 900 to
// 1000 across the seam at 960.
TEST(RegionRules, MonitorHoldingTheWholeRectangle) {
  EXPECT_EQ(monitor_holding({-1280, -200, 1280, 1024}, kLeftAbove), std::size_t{1});
  EXPECT_EQ(monitor_holding({1000, 500, 920, 580}, kLeftAbove), std::size_t{0});
  EXPECT_EQ(monitor_holding({-10, 0, 100, 100}, kLeftAbove), std::nullopt);
  EXPECT_EQ(monitor_holding({900, 0, 100, 100}, kSideBySide), std::nullopt);
}

// Converts by the scale of the output with the largest overlap, measuring from that output's
// corner. For x 2020 on the second output this gives 1920 + (2020 - 1920) × 1.5 = 2070. The
// rectangle from 1900 to 2100 has 20 units on the first output and 180 on the second, so it is
// scaled by 1.5 and starts at 1890. These layouts carry no separate logical place, so an output's
// offset serves as both.
TEST(RegionRules, LogicalRectangleInPixels) {
  // Wayland's layout: a 4K output at scale 2 (1920 logical units wide) and a 1.5-scaled
  // 2560x1440 output right of it (1707 units wide), placed in logical units.
  const std::vector<LayoutMonitor> layout = {
      {{0, 0, 3840, 2160}, 2.0}, {{1920, 0, 2560, 1440}, 1.5}, {{4480, 0, 1440, 2560}, 1.5}};
  struct Case {
    const char* name;
    Rect logical, pixels;
  };
  const std::vector<Case> cases = {
      {"scale 2 doubles place and size", {100, 50, 640, 360}, {200, 100, 1280, 720}},
      {"offsets count from the output's own corner", {2020, 100, 400, 200}, {2070, 150, 600, 300}},
      {"the output overlapped most decides", {1900, 0, 200, 100}, {1890, 0, 300, 150}},
      // Turned a quarter, 1.5 pixels a unit: upright 1440 × 2560 pixels, 960 × 1707 units.
      {"a turned output counts its upright pixels", {4500, 1000, 400, 600}, {4510, 1500, 600, 900}},
      {"outside every output: as it is", {-500, -500, 100, 100}, {-500, -500, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect got = from_logical(c.logical, layout);
    EXPECT_TRUE(same(got, c.pixels)) << describe(got);
  }
  // Scale 1: the same rectangle.
  EXPECT_TRUE(
      same(from_logical({10, 20, 300, 200}, {{{0, 0, 1280, 720}, 1.0}}), {10, 20, 300, 200}));
}

// The containment test is made in logical units, where an output's size is its pixels divided by
// its scale. 880 + 400 reaches exactly 1280 and still fits; 700 + 300 goes past the 720 units of
// height and doesn't.
TEST(RegionRules, LogicalRectangleOnOneMonitor) {
  // Two 2560x1440 outputs at scale 2 side by side: 1280 logical units each, so in pixels
  // the first spans x 0..2560 and the second 1280..3840.
  const std::vector<LayoutMonitor> layout = {{{0, 0, 2560, 1440}, 2.0},
                                             {{1280, 0, 2560, 1440}, 2.0}};
  struct Case {
    const char* name;
    Rect logical;
    std::optional<std::size_t> monitor;
  };
  const std::vector<Case> cases = {
      {"inside the first", {100, 100, 400, 300}, 0},
      {"inside the second", {1300, 100, 400, 300}, 1},
      {"up to the first's last unit", {880, 0, 400, 720}, 0},
      // In pixels (2160, 200, 800, 600) it would lie inside the first output.
      {"across both", {1080, 100, 400, 300}, std::nullopt},
      {"below both", {100, 700, 400, 300}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logical_monitor_holding(c.logical, layout), c.monitor);
  }
}

TEST(RegionRules, LogicalPlacesInPixels) {
  using platform::RawMonitor;
  // Takes the place in logical units but the size in pixels, the mixture that the placing function
  // expects.
  const auto mon = [](int32_t x, int32_t y, uint32_t w, uint32_t h, double scale) {
    RawMonitor m;
    m.x = x, m.y = y, m.width = w, m.height = h, m.scale = scale;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<RawMonitor> monitors;
    std::vector<std::pair<int32_t, int32_t>> places;
  };
  // Offsets grow with the pixels of what lies between: 1280 units beside an output at 2 become
  // 2560, whether the right neighbour is scaled or not. In the fractional row -1707 × 1.5 is
  // -2560.5 and becomes -2561, so that output ends at -1, leaving a gap of one pixel instead of an
  // overlap.
  const std::vector<Case> cases = {
      {"nothing scaled: as they are",
       {mon(0, 0, 1920, 1080, 1), mon(1920, -200, 1280, 1024, 1)},
       {{0, 0}, {1920, -200}}},
      {"both at 2", {mon(0, 0, 2560, 1440, 2), mon(1280, 0, 2560, 1440, 2)}, {{0, 0}, {2560, 0}}},
      // A laptop at 2 left of a monitor at 1: the monitor's 1920 pixels start at 2560.
      {"mixed", {mon(0, 0, 2560, 1600, 2), mon(1280, 0, 1920, 1080, 1)}, {{0, 0}, {2560, 0}}},
      {"fractional, left and above",
       {mon(-1707, 0, 2560, 1440, 1.5), mon(0, 0, 1920, 1080, 1), mon(0, -720, 1920, 1080, 1.5)},
       {{-2561, 0}, {0, 0}, {0, -1080}}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // The call below overwrites the places in this copy of the case, so the logical ones are saved
    // first for comparison.
    const auto logical = c.monitors;
    platform::place_logical_monitors_in_pixels(c.monitors);
    std::vector<Rect> rects;
    for (std::size_t i = 0; i < c.monitors.size(); ++i) {
      const auto& m = c.monitors[i];
      EXPECT_EQ(std::pair(m.x, m.y), c.places[i]) << i;
      // The old place has to survive in `logical`; from_logical needs it later to measure from the
      // output's logical corner.
      EXPECT_EQ(m.logical, std::pair(logical[i].x, logical[i].y)) << i;
      rects.push_back({m.x, m.y, m.width, m.height});
    }
    // Whatever the scales, no pixel belongs to two monitors.
    for (std::size_t i = 0; i < rects.size(); ++i)
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        // Touching edges count as apart. The sums are made in 64 bits because offsets can be
        // negative: in unsigned 32-bit arithmetic -2561 + 2560 would come out as 4294967295
        // instead of -1.
        const bool apart = rects[i].x + int64_t{rects[i].width} <= rects[j].x ||
                           rects[j].x + int64_t{rects[j].width} <= rects[i].x ||
                           rects[i].y + int64_t{rects[i].height} <= rects[j].y ||
                           rects[j].y + int64_t{rects[j].height} <= rects[i].y;
        EXPECT_TRUE(apart) << i << " and " << j;
      }
  }
}

TEST(RegionRules, DrawnOnTheRightOfScaledMonitorsIsRecordedThere) {
  // The laptop at 2 and the monitor at 1 of the table above, as Wayland lists them.
  std::vector<platform::RawMonitor> monitors(2);
  // Members left unset keep RawMonitor's defaults; the expected values rely on places of 0 and on
  // the second monitor behaving as scale 1.
  monitors[0].width = 2560, monitors[0].height = 1600, monitors[0].scale = 2;
  monitors[1].x = 1280, monitors[1].width = 1920, monitors[1].height = 1080;
  platform::place_logical_monitors_in_pixels(monitors);
  std::vector<LayoutMonitor> layout;
  std::vector<Rect> rects;
  for (const auto& m : monitors) {
    // Built after the placing, so that it holds both the pixel place and the logical one. With the
    // pixel place alone, x 1380 would be measured from 2560 rather than from 1280.
    layout.push_back({{m.x, m.y, m.width, m.height}, m.scale, m.logical});
    rects.push_back({m.x, m.y, m.width, m.height});
  }
  struct Case {
    const char* name;
    Rect logical, pixels;
    std::size_t monitor;
  };
  // On the monitor, 1380 - 1280 = 100 units from its corner give 2560 + 100 = 2660. On the laptop,
  // the units 1180 to 1280 become 2360 to 2560, ending right where the monitor's pixels start.
  const std::vector<Case> cases = {
      {"near the monitor's left edge", {1380, 100, 400, 300}, {2660, 100, 400, 300}, 1},
      {"on the laptop", {100, 100, 400, 300}, {200, 200, 800, 600}, 0},
      {"the laptop's last units", {1180, 0, 100, 100}, {2360, 0, 200, 200}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(logical_monitor_holding(c.logical, layout), c.monitor);
    const Rect got = from_logical(c.logical, layout);
    EXPECT_TRUE(same(got, c.pixels)) << describe(got);
    // The converted rectangle must be found on the same monitor in pixels as it was in logical
    // units.
    EXPECT_EQ(monitor_holding(got, rects), c.monitor);
  }
}

// The region is cut to its monitor, measured from the monitor's corner, scaled to the stream's
// size and given even sides. At half the pixels, 1282 × 722 becomes 641 × 361 and then 640 × 360.
// In a stream 60 wide for 3840 pixels, a region of 32 comes to half a pixel, so there is no crop.
TEST(RegionRules, CropOfTheMonitorsStream) {
  struct Case {
    const char* name;
    Rect region, monitor;
    uint32_t stream_w, stream_h;
    std::optional<Rect> crop;
  };
  const std::vector<Case> cases = {
      {"stream at the mode: offsets from the monitor",
       {1700, 260, 400, 200},
       {1280, 0, 1280, 720},
       1280,
       720,
       Rect{420, 260, 400, 200}},
      {"left of the primary",
       {-1000, -100, 640, 480},
       {-1280, -200, 1280, 1024},
       1280,
       1024,
       Rect{280, 100, 640, 480}},
      {"stream at half the pixels (logical size): halved, sides kept even",
       {200, 100, 1282, 722},
       {0, 0, 3840, 2160},
       1920,
       1080,
       Rect{100, 50, 640, 360}},
      {"a region partly off the monitor keeps its part",
       {1200, 0, 200, 100},
       {1280, 0, 1280, 720},
       1280,
       720,
       Rect{0, 0, 120, 100}},
      {"not on the monitor", {0, 0, 200, 100}, {1280, 0, 1280, 720}, 1280, 720, std::nullopt},
      {"too small in the stream", {0, 0, 32, 32}, {0, 0, 3840, 2160}, 60, 34, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = stream_crop(c.region, c.monitor, c.stream_w, c.stream_h);
    ASSERT_EQ(got.has_value(), c.crop.has_value()) << (got ? describe(*got) : got.error());
    if (got) {
      EXPECT_TRUE(same(*got, *c.crop)) << describe(*got);
    }
  }
}

// The way back from a stream frame to the desktop. In the two-thirds row x 1 to 2 on the frame is
// 1.5 to 3 on the monitor, rounded out to 1 to 3, which gives x 11 and width 2. Rounding inwards
// would lose pixels the user had drawn around.
TEST(RegionRules, RectangleDrawnOnAStreamFrameInDesktopPixels) {
  struct Case {
    const char* name;
    Rect drawn, monitor;
    uint32_t stream_w, stream_h;
    Rect want;
  };
  const std::vector<Case> cases = {
      {"frame at the mode: the monitor's place added",
       {420, 260, 400, 200},
       {1280, 0, 1280, 720},
       1280,
       720,
       {1700, 260, 400, 200}},
      {"left of and above the primary",
       {280, 100, 640, 480},
       {-1280, -200, 1280, 1024},
       1280,
       1024,
       {-1000, -100, 640, 480}},
      {"frame at half the pixels: doubled",
       {100, 50, 640, 360},
       {0, 0, 3840, 2160},
       1920,
       1080,
       {200, 100, 1280, 720}},
      // 1.5 pixels a frame pixel: edges rounded outwards, never inwards.
      {"frame at two thirds: edges rounded out",
       {1, 0, 1, 2},
       {10, 20, 3, 3},
       2,
       2,
       {11, 20, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect got = from_stream(c.drawn, c.monitor, c.stream_w, c.stream_h);
    EXPECT_TRUE(same(got, c.want)) << describe(got);
  }
  // What comes back is the crop the recording then cuts from the same stream.
  const Rect monitor{1280, 0, 2560, 1440};
  // The frame has half the monitor's pixels, so this becomes {1880, 240, 1280, 720} on the
  // desktop, and the crop must bring back the same numbers.
  const Rect drawn{300, 120, 640, 360};
  const auto crop = stream_crop(from_stream(drawn, monitor, 1280, 720), monitor, 1280, 720);
  ASSERT_TRUE(crop.has_value());
  EXPECT_TRUE(same(*crop, drawn)) << describe(*crop);
}

// A stream's monitor is looked for by output name, by logical place or, with neither given, by a
// size that just one monitor has. When nothing decides, the answer is empty rather than a guess.
TEST(RegionRules, MonitorAStreamShows) {
  auto monitor = [](const char* name, int32_t x, uint32_t w, uint32_t h = 720) {
    platform::RawMonitor m;
    m.device_name = name;
    m.x = x;
    m.width = w;
    m.height = h;
    return m;
  };
  const std::vector<platform::RawMonitor> twins = {monitor("HEADLESS-1", 0, 1280),
                                                   monitor("HEADLESS-2", 1280, 1280)};
  const std::vector<platform::RawMonitor> mixed = {monitor("DP-1", 0, 1920),
                                                   monitor("HDMI-A-1", 1920, 1280)};
  // The second of two equal monitors turned a quarter: upright it stands 720 × 1280.
  const std::vector<platform::RawMonitor> turned = {monitor("HEADLESS-1", 0, 1280),
                                                    monitor("HEADLESS-2", 1280, 720, 1280)};
  using Source = platform::CastSource;
  struct Case {
    const char* name;
    Source source;
    const std::vector<platform::RawMonitor>* monitors;
    uint32_t stream_w, stream_h;
    std::optional<std::size_t> shown;
  };
  // The size may differ from the monitor's if the shape agrees: 960 × 360 is half of DP-1's 1920 ×
  // 720. A name or place whose shape disagrees gives nothing, even though the other monitor has
  // the frame's size; there is no falling back to a match by size.
  const std::vector<Case> cases = {
      {"the output's name", {"HEADLESS-2", {}}, &twins, 1280, 720, 1},
      {"a name no monitor has", {"HEADLESS-3", {}}, &twins, 1280, 720, std::nullopt},
      {"the logical place", {{}, std::pair{1280, 0}}, &twins, 1280, 720, 1},
      {"twins told apart by nothing", {}, &twins, 1280, 720, std::nullopt},
      {"the only monitor of the stream's size", {}, &mixed, 1280, 720, 1},
      {"a stream of no monitor's size", {}, &mixed, 1000, 720, std::nullopt},
      {"the named monitor sent at half its size", {"DP-1", {}}, &mixed, 960, 360, 0},
      {"a turned monitor by its upright size", {}, &turned, 720, 1280, 1},
      // (a turned monitor sent sideways, a wrong place): nothing is taken for it
      {"a place the frame's shape belies", {{}, std::pair{0, 0}}, &turned, 720, 1280, std::nullopt},
      {"a name the frame's shape belies", {"HEADLESS-2", {}}, &turned, 1280, 720, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cast_monitor(c.source, *c.monitors, c.stream_w, c.stream_h), c.shown);
  }
  // One monitor is the one shown, whatever size the desktop sends it at.
  EXPECT_EQ(cast_monitor({}, {monitor("eDP-1", 0, 2880)}, 1440, 720), std::size_t{0});
}

// A fingerprint lists size, signed offset and scale in percent per monitor, joined by semicolons,
// so 1.25 shows as @125. It has to stay the same when the system lists the monitors in another
// order, and to change when one is added, removed, moved, resized or rescaled. No monitors give an
// empty text.
TEST(RegionRules, LayoutFingerprint) {
  const std::vector<LayoutMonitor> layout = {{{0, 0, 1920, 1080}, 1.0},
                                             {{-1280, -200, 1280, 1024}, 1.25}};
  const std::string print = layout_fingerprint(layout);
  EXPECT_EQ(print, "1280x1024-1280-200@125;1920x1080+0+0@100");
  EXPECT_EQ(layout_fingerprint({layout[1], layout[0]}), print) << "the system's order";

  struct Change {
    const char* what;
    std::vector<LayoutMonitor> layout;
  };
  const std::vector<Change> changes = {
      {"a monitor removed", {layout[0]}},
      {"a monitor added", {layout[0], layout[1], {{1920, 0, 1920, 1080}, 1.0}}},
      {"moved", {layout[0], {{-1280, 0, 1280, 1024}, 1.25}}},
      {"resized", {layout[0], {{-1280, -200, 1024, 768}, 1.25}}},
      {"rescaled", {layout[0], {{-1280, -200, 1280, 1024}, 1.5}}},
  };
  for (const auto& c : changes) EXPECT_NE(layout_fingerprint(c.layout), print) << c.what;
  EXPECT_EQ(layout_fingerprint({}), "");
}

// Takes exactly four numbers after `region:`, without spaces. The offsets are signed and the sides
// unsigned 32-bit, so -2147483648 passes as an offset while 2147483648 and a side of -3 are
// refused. A side of 0 is accepted here; the minimum size is a matter for fit_region.
TEST(RegionRules, PreviewRegionText) {
  struct Case {
    const char* text;
    std::optional<Rect> rect;
  };
  const std::vector<Case> cases = {
      {"region:100,200,1280,720", Rect{100, 200, 1280, 720}},
      {"region:-1280,-200,64,64", Rect{-1280, -200, 64, 64}},
      {"region:-2147483648,2147483647,4294967295,0",
       Rect{-2147483647 - 1, 2147483647, 4294967295u, 0}},
      {"region:1,2,3", std::nullopt},
      {"region:1,2,3,4,5", std::nullopt},
      {"region:1,2,-3,4", std::nullopt},
      {"region:2147483648,0,1,1", std::nullopt},
      {"region:1, 2,3,4", std::nullopt},
      {"region:", std::nullopt},
      {"0", std::nullopt},
      {"all", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_preview_region(c.text);
    ASSERT_EQ(got.has_value(), c.rect.has_value());
    if (got) {
      EXPECT_TRUE(same(*got, *c.rect));
    }
  }
}

TEST(RegionRules, ReadsWhatTheSelectionToolAnswered) {
  struct Case {
    const char* what;
    // Filled in the order exit code, printed text, error text.
    platform::CapturedOutput run;
    std::optional<Rect> rect;  // with `error` empty: nullopt is a cancel
    std::string error;
  };
  // Exit code 1 is a cancel, whatever was printed with it. Other non-zero codes are failures
  // reported with the code and the error text, and code 0 with anything but four valid numbers is
  // a failure quoting the answer. Odd sides such as 1281 × 721 pass unchanged, since rounding
  // belongs to fit_region.
  const std::vector<Case> cases = {
      {"drawn", {0, "100 200 1281 721\n", ""}, Rect{100, 200, 1281, 721}, ""},
      {"negative origin", {0, "-1280 -200 640 480", ""}, Rect{-1280, -200, 640, 480}, ""},
      {"cancelled", {1, "", ""}, std::nullopt, ""},
      {"cancelled with text", {1, "-1 -1 0 0\n", "selection cancelled"}, std::nullopt, ""},
      {"failed",
       {2, "", "cannot open display"},
       std::nullopt,
       "Zaznaczanie obszaru nie powiodło się (slop zakończył się kodem 2): cannot open display"},
      {"garbled",
       {0, "100 200 wide 721\n", ""},
       std::nullopt,
       "Zaznaczanie obszaru nie powiodło się: slop podał „100 200 wide 721\n”"},
      {"a negative size",
       {0, "1 2 -3 4", ""},
       std::nullopt,
       "Zaznaczanie obszaru nie powiodło się: slop podał „1 2 -3 4”"},
      {"more than four numbers",
       {0, "1 2 3 4 5", ""},
       std::nullopt,
       "Zaznaczanie obszaru nie powiodło się: slop podał „1 2 3 4 5”"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_selection(c.run, "slop");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    // Two layers: the outer value tells success from failure, the inner one a drawn rectangle from
    // a cancel.
    ASSERT_EQ(got->has_value(), c.rect.has_value());
    if (*got) {
      EXPECT_TRUE(same(**got, *c.rect));
    }
  }
}

}  // namespace
}  // namespace ekr::region
