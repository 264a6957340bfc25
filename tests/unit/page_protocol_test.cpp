#include "shell/page_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ekr;
using shell::PageProtocol;

// Records what the page asked of its window.
struct RecordingWindow final : shell::WindowOperations {
  // Calls are kept as text in order of arrival, so one vector comparison checks the operation, its
  // arguments and that nothing else was called.
  std::vector<std::string> calls;
  void set_min_size(int w, int h) override {
    calls.push_back("min " + std::to_string(w) + "x" + std::to_string(h));
  }
  void set_size(int w, int h) override {
    calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  void center() override { calls.push_back("center"); }
};

constexpr const char* kKey = "00ff";

// Unwraps an answer that should already be a reply. The ASSERT macros cannot be used in a function
// that returns a value, so the alternative is tested a second time and JSON null is returned,
// which keeps std::get from throwing.
nlohmann::json reply_of(const std::variant<PageProtocol::Call, std::string>& r) {
  EXPECT_TRUE(std::holds_alternative<std::string>(r));
  if (!std::holds_alternative<std::string>(r)) return nullptr;
  return nlohmann::json::parse(std::get<std::string>(r));
}

TEST(PageProtocol, CommandCallsReachTheWorkerWithTheirArguments) {
  RecordingWindow window;
  PageProtocol protocol(kKey, window);
  // An expected id of null stands both for a message without an id and for one whose id was
  // dropped.
  struct Case {
    std::string message;
    nlohmann::json id, args;
  } cases[] = {
      {R"({"key":"00ff","op":"invoke","command":"list_monitors","args":{}})", nullptr,
       nlohmann::json::object()},
      {R"({"key":"00ff","op":"invoke","command":"pick_folder","args":{"current":"/x"},"id":7})",
       7,
       {{"current", "/x"}}},
      // Without args the command sees an empty object; an id that is not a number is dropped.
      {R"({"key":"00ff","op":"invoke","command":"check_ffmpeg","id":"<b>"})", nullptr,
       nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = protocol.receive(c.message, true);
    ASSERT_TRUE(std::holds_alternative<PageProtocol::Call>(r));
    const auto& call = std::get<PageProtocol::Call>(r);
    EXPECT_EQ(call.id, c.id);
    EXPECT_EQ(call.command, nlohmann::json::parse(c.message)["command"].get<std::string>());
    EXPECT_EQ(call.args, c.args);
  }
  // An invoke message is only handed back to the caller; the window must not notice it.
  EXPECT_TRUE(window.calls.empty());
}

TEST(PageProtocol, RefusesWhatDoesNotComeFromOurPageWithTheKey) {
  RecordingWindow window;
  PageProtocol protocol(kKey, window);
  // A foreign page, a wrong or absent key, an op that is missing or not a string, and text that is
  // not a JSON object all get the same refusal. An invoke with the right key but no usable command
  // gets past that stage and is answered as an unknown command with an empty name.
  struct Case {
    std::string message;
    bool from_app_page;
    std::string error;
  } cases[] = {
      {R"({"key":"00ff","op":"center"})", false, "odmowa dostępu"},
      {R"({"key":"00fe","op":"center"})", true, "odmowa dostępu"},
      {R"({"op":"center"})", true, "odmowa dostępu"},
      {R"({"key":"00ff","op":1})", true, "odmowa dostępu"},
      {R"({"key":"00ff"})", true, "odmowa dostępu"},
      {"not json", true, "odmowa dostępu"},
      {R"(["00ff","center"])", true, "odmowa dostępu"},
      {R"({"key":"00ff","op":"invoke"})", true, bridge::unknown_command_text("")},
      {R"({"key":"00ff","op":"invoke","command":5})", true, bridge::unknown_command_text("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto answer = reply_of(protocol.receive(c.message, c.from_app_page));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
  }
  EXPECT_TRUE(window.calls.empty());

  // A protocol without a key (no random source) opens to nobody, not to an empty key.
  PageProtocol keyless("", window);
  EXPECT_EQ(reply_of(keyless.receive(R"({"key":"","op":"center"})", true))["ok"], false);
  EXPECT_TRUE(window.calls.empty());
}

TEST(PageProtocol, WindowOperationsWithinBoundsReachTheWindow) {
  // Sizes from 1 to 16384 are accepted, both ends included, and fractions are cut off, so 620.7
  // becomes 620. A number written as a string or a missing height is refused like a size out of
  // range.
  struct Case {
    std::string op_fields;
    std::string call;   // empty: the window is not touched
    std::string error;  // empty: the answer is null
  } cases[] = {
      {R"("op":"setSize","width":620,"height":660)", "size 620x660", ""},
      {R"("op":"setMinSize","width":520,"height":560)", "min 520x560", ""},
      {R"("op":"center")", "center", ""},
      {R"("op":"setSize","width":620.7,"height":1)", "size 620x1", ""},
      {R"("op":"setSize","width":16384,"height":16384)", "size 16384x16384", ""},
      {R"("op":"setSize","width":16385,"height":660)", "", "nieprawidłowy rozmiar okna"},
      {R"("op":"setSize","width":0,"height":660)", "", "nieprawidłowy rozmiar okna"},
      {R"("op":"setMinSize","width":-5,"height":660)", "", "nieprawidłowy rozmiar okna"},
      {R"("op":"setSize","width":"620","height":660)", "", "nieprawidłowy rozmiar okna"},
      {R"("op":"setSize","width":620)", "", "nieprawidłowy rozmiar okna"},
      {R"("op":"close")", "", "nieznana operacja okna: close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op_fields);
    RecordingWindow window;
    PageProtocol protocol(kKey, window);
    // The case supplies only the operation's own fields; the key and id are added here. The id
    // must come back in failures too, so that the page can match them to its request.
    const auto answer =
        reply_of(protocol.receive(R"({"key":"00ff","id":3,)" + c.op_fields + "}", true));
    EXPECT_EQ(answer["id"], 3);
    if (c.error.empty()) {
      EXPECT_EQ(answer["ok"], true);
      // contains comes first because answer is const, and the const operator[] of nlohmann::json
      // needs the key to exist.
      EXPECT_TRUE(answer.contains("value") && answer["value"].is_null());
      EXPECT_EQ(window.calls, std::vector<std::string>{c.call});
    } else {
      EXPECT_EQ(answer["ok"], false);
      EXPECT_EQ(answer["error"], c.error);
      EXPECT_TRUE(window.calls.empty());
    }
  }
}

TEST(PageProtocol, RepliesCarryTheValueOrTheFailureText) {
  // The worker's result arrives as JSON text and must be embedded as a value: parsed back, "value"
  // is an object and not a quoted string.
  auto ok = nlohmann::json::parse(PageProtocol::reply(4, {true, R"({"status":"started"})"}));
  EXPECT_EQ(ok, (nlohmann::json{{"id", 4}, {"ok", true}, {"value", {{"status", "started"}}}}));
  // A failure text is a JSON string even when the system's text is not valid UTF-8.
  auto bad = nlohmann::json::parse(PageProtocol::reply(nullptr, {false, "Błąd \xff pliku"}));
  EXPECT_EQ(bad["ok"], false);
  // The lone byte \xff is replaced by U+FFFD, which is EF BF BD in UTF-8, and the text around it
  // is kept.
  EXPECT_EQ(bad["error"], "Błąd \xEF\xBF\xBD pliku");
  EXPECT_TRUE(bad["id"].is_null());
}

TEST(PageProtocol, OnlyOurOriginIsTheApp) {
  // A matching prefix is not enough: app.evil and apple both begin with the origin's text, so it
  // has to be followed by a slash or the end of the URI.
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"ekranolog://app", true},
      {"ekranolog://app/", true},
      {"ekranolog://app/index.html?x#y", true},
      {"ekranolog://app.evil/", false},
      {"ekranolog://apple/", false},
      {"https://ekranolog://app/", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::is_app_uri(c.uri, "ekranolog://app"), c.app) << c.uri;
}

TEST(PageBridgeScript, CarriesTheKeyAndTheContract) {
  auto script = shell::page_bridge_script("/webkit-bridge.js", "0123abcd");
  ASSERT_TRUE(script) << script.error();
  EXPECT_NE(script->find("'0123abcd'"), std::string::npos);
  // The placeholder must be gone after the key is filled in, or the page would send the
  // placeholder's text as its key.
  EXPECT_EQ(script->find("@EKRANOLOG_KEY@"), std::string::npos);
  EXPECT_NE(script->find("ekranologBridge"), std::string::npos);
  // The key goes into a string literal: anything but hex is refused, as is a missing key.
  EXPECT_FALSE(shell::page_bridge_script("/webkit-bridge.js", "ab'+alert(1)+'"));
  EXPECT_FALSE(shell::page_bridge_script("/webkit-bridge.js", ""));
  EXPECT_FALSE(shell::page_bridge_script("/no-such-bridge.js", "00"));
  // This script is built without a key argument, so a missing key is refused for the webkit bridge
  // but not here.
  EXPECT_TRUE(shell::page_bridge_script("/http-bridge.js"));
}

}  // namespace
