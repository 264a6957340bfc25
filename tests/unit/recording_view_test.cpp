/*
 * Checks what the tray and the end notice show for JSON state messages. parse_state_event turns a
 * message into an event; its phase and seconds then feed the labels and the tooltip, while
 * end_notice takes the whole event. The clock is tested apart, with time points passed in, so no
 * test has to wait.
 */
#include "shell/recording_view.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ekr::shell;
using namespace std::chrono_literals;

TEST(RecordingView, StateEventsAndWhatTheTrayShows) {
  struct Case {
    const char* json;
    RecordingPhase phase;
    uint64_t seconds;
    const char* record_item;
    const char* pause_item;
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds, hence 01:02:05.
    const char* tooltip;
  } cases[] = {
      {R"({"type":"state","state":"idle","seconds":0})", RecordingPhase::idle, 0,
       "Rozpocznij nagrywanie", "Wstrzymaj nagrywanie", "Ekranolog"},
      {R"({"type":"state","state":"recording","seconds":3725,"path":"/v/a.mp4","paths":["/v/a.mp4"]})",
       RecordingPhase::recording, 3725, "Zatrzymaj nagrywanie", "Wstrzymaj nagrywanie",
       "Ekranolog — nagrywanie 01:02:05"},
      {R"({"type":"state","state":"paused","seconds":59})", RecordingPhase::paused, 59,
       "Zatrzymaj nagrywanie", "Wznów nagrywanie", "Ekranolog — wstrzymano 00:00:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto e = parse_state_event(c.json);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->phase, c.phase);
    EXPECT_EQ(e->seconds, c.seconds);
    EXPECT_EQ(record_item_label(e->phase), c.record_item);
    EXPECT_EQ(pause_item_label(e->phase), c.pause_item);
    EXPECT_EQ(tray_tooltip(e->phase, e->seconds), c.tooltip);
  }
  // Another type, an unknown state, a missing state and text that isn't JSON give an empty result
  // rather than a default phase.
  for (const char* other :
       {R"({"type":"recording-ended","message":"x"})", R"({"type":"state","state":"stopping"})",
        R"({"type":"state"})", "not json"})
    EXPECT_FALSE(parse_state_event(other)) << other;
}

TEST(RecordingView, TheClockRunsOnlyWhileRecording) {
  const auto t0 = std::chrono::steady_clock::now();
  RecordedClock clock;
  clock.set(RecordingPhase::recording, 10, t0);
  // 10 seconds at t0 plus 2.5 since then make 12.5, read as 12: parts of a second are dropped.
  EXPECT_EQ(clock.seconds(t0 + 2500ms), 12u);
  clock.set(RecordingPhase::paused, 12, t0 + 2500ms);
  EXPECT_EQ(clock.seconds(t0 + 60s), 12u);
  // Idle reads as zero even when set with 40 seconds.
  clock.set(RecordingPhase::idle, 40, t0 + 60s);
  EXPECT_EQ(clock.seconds(t0 + 90s), 0u);
}

TEST(RecordingView, TheEndNoticeNamesTheFileAndItsFolder) {
  struct Case {
    // One file is shown by its full path, several by their names with the warning as the last
    // line. The folder is cut at either kind of slash, and stays empty when an error leaves no
    // file to point to.
    const char* json;
    const char* summary;
    const char* body;
    const char* folder;
  } cases[] = {
      {R"({"type":"state","state":"idle","seconds":0,"path":"/home/u/Videos/a.mp4","paths":["/home/u/Videos/a.mp4"]})",
       "Zapisano: a.mp4", "/home/u/Videos/a.mp4", "/home/u/Videos"},
      {R"({"type":"state","state":"idle","paths":["C:\\V\\b_mon1.mkv","C:\\V\\b_mon2.mkv"],"warning":"Brakuje klatek."})",
       "Zapisano 2 plików", "b_mon1.mkv\nb_mon2.mkv\nBrakuje klatek.", "C:\\V"},
      {R"({"type":"state","state":"idle","error":"Nagrywanie przerwane: FFmpeg zakończył pracę."})",
       "Nagrywanie nie powiodło się", "Nagrywanie przerwane: FFmpeg zakończył pracę.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto e = parse_state_event(c.json);
    ASSERT_TRUE(e);
    const auto n = end_notice(*e);
    EXPECT_EQ(n.summary, c.summary);
    EXPECT_EQ(n.body, c.body);
    EXPECT_EQ(n.folder, c.folder);
  }
}

}  // namespace
