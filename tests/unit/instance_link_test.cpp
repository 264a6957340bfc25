/*
 * Follows a command from a terminal option to the running program and back. An option becomes an
 * InstanceCommand, travels as one word, is parsed again and mapped to a backend command; the
 * backend's answer is put into words by describe_answer(), sent as one line of JSON and decoded
 * into an outcome that gives the exit code. The first three tests need no application state; the
 * last sends its commands through the real dispatch().
 */
#include "shell/instance_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bridge/commands.hpp"
#include "recording/app_state.hpp"

namespace {

using namespace ekr::shell;

TEST(InstanceLink, OptionsAndRequestWords) {
  struct Case {
    const char* option;
    InstanceCommand command;
    const char* word;
    // Empty for Show, which has no backend command behind it.
    const char* backend;
  } cases[] = {
      {"--toggle", InstanceCommand::Toggle, "toggle", "toggle_recording"},
      {"--pause", InstanceCommand::Pause, "pause", "toggle_pause"},
      {"--stop", InstanceCommand::Stop, "stop", "stop_recording"},
      {"--show", InstanceCommand::Show, "show", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(instance_option(c.option), c.command) << c.option;
    EXPECT_EQ(request_word(c.command), c.word);
    EXPECT_EQ(parse_request(c.word), c.command);
    EXPECT_EQ(parse_request(std::string(c.word) + "\r"), c.command);  // a hand-typed line
    EXPECT_EQ(backend_command(c.command), c.backend);
  }
  // Words must match exactly: apart from the "\r" accepted above, a stray space, capitals, the
  // option's dashes or the backend's own name make the request unknown.
  for (const char* bad : {"", "toggle ", "TOGGLE", "--toggle", "toggle_recording", "quit"})
    EXPECT_FALSE(parse_request(bad)) << bad;
  for (const char* bad : {"toggle", "-toggle", "--quit", "--TOGGLE"})
    EXPECT_FALSE(instance_option(bad)) << bad;
}

TEST(InstanceLink, RepliesTravelAsOneLine) {
  for (auto outcome : {Outcome::Done, Outcome::Failed, Outcome::Refused}) {
    const InstanceReply r{outcome, "Nagranie zapisane: /home/ą/a b.mp4\n/home/ą/c.mp4"};
    const auto line = encode_reply(r);
    ASSERT_EQ(line.back(), '\n');
    // The text holds a line break of its own, which has to be escaped: a reader that stops at the
    // first "\n" would otherwise get half a reply.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = decode_reply(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->outcome, outcome);
    EXPECT_EQ(back->text, r.text);
  }
  // Bytes that are not UTF-8 (a folder's name) still make a readable line.
  const auto odd = encode_reply({Outcome::Done, "a\xff"});
  ASSERT_TRUE(decode_reply(odd.substr(0, odd.size() - 1)));
  // Both members must be there, as strings, and the result must be one of the known words.
  for (const char* bad : {"", "null", "[]", R"({"result":"done"})", R"({"result":"ok","text":""})",
                          R"({"result":1,"text":""})", R"({"result":"done","text":5})"})
    EXPECT_FALSE(decode_reply(bad)) << bad;
  EXPECT_EQ(exit_code_of(Outcome::Done), kExitDone);
  EXPECT_EQ(exit_code_of(Outcome::Failed), kExitFailed);
  EXPECT_EQ(exit_code_of(Outcome::Refused), kExitRefused);
}

TEST(InstanceLink, AnswersInTheTerminal) {
  struct Case {
    InstanceCommand command;
    ekr::bridge::Answer answer;
    Outcome outcome;
    // Seconds are shown as minutes and seconds without hours: 3725 is 62 x 60 + 5, so 62:05.
    // Further paths and a warning take a line each, and a failed answer's body is passed on as it
    // is.
    std::string text;
  } cases[] = {
      {InstanceCommand::Stop,
       {true,
        R"({"status":"stopped","path":"/v/a_mon1.mp4","paths":["/v/a_mon1.mp4","/v/a_mon2.mp4"]})"},
       Outcome::Done,
       "Nagranie zapisane: /v/a_mon1.mp4\n/v/a_mon2.mp4"},
      {InstanceCommand::Stop,
       {true,
        R"({"status":"stopped","path":"/v/a.mp4","paths":["/v/a.mp4"],"warning":"W pliku brakuje klatek."})"},
       Outcome::Done,
       "Nagranie zapisane: /v/a.mp4\nUwaga: W pliku brakuje klatek."},
      {InstanceCommand::Toggle,
       {true, R"({"status":"started","path":"/v/a.mkv","paths":["/v/a.mkv"]})"},
       Outcome::Done,
       "Nagrywanie rozpoczęte: /v/a.mkv"},
      {InstanceCommand::Pause,
       {true, R"({"paused":true,"seconds":65})"},
       Outcome::Done,
       "Nagrywanie wstrzymane (1:05)"},
      {InstanceCommand::Pause,
       {true, R"({"paused":false,"seconds":3725})"},
       Outcome::Done,
       "Nagrywanie wznowione (62:05)"},
      {InstanceCommand::Show, {true, "null"}, Outcome::Done, "Pokazano okno Ekranolog"},
      {InstanceCommand::Toggle,
       {false, "FFmpeg nie uruchomił się"},
       Outcome::Failed,
       "FFmpeg nie uruchomił się"},
  };
  for (const auto& c : cases) {
    const auto r = describe_answer(c.command, c.answer);
    EXPECT_EQ(r.outcome, c.outcome) << c.answer.body;
    EXPECT_EQ(r.text, c.text) << c.answer.body;
  }
}

// With nothing recording a stop or a pause is refused rather than failed: the controller's
// own answer must keep saying what the refusal is told by.
TEST(InstanceLink, StopAndPauseWithNothingRecordingAreRefused) {
  // A new AppState has no recording running, so both commands get the controller's real answer and
  // not one written in a table.
  ekr::AppState state;
  for (auto c : {InstanceCommand::Stop, InstanceCommand::Pause}) {
    auto a = ekr::bridge::dispatch(state, backend_command(c), nlohmann::json::object());
    ASSERT_TRUE(a);
    const auto r = describe_answer(c, *a);
    EXPECT_EQ(r.outcome, Outcome::Refused) << a->body;
    EXPECT_EQ(r.text, "Nie trwa nagrywanie");
  }
}

}  // namespace
