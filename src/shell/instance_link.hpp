#pragma once
// The desktop program as one instance per user: `ekranolog --toggle` (and the others) and a
// second start of the desktop reach the running one over the platform's instance channel.
// One request line, one answer line; both sides set a size and a time limit.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/commands.hpp"
#include "platform/instance_channel.hpp"
#include "recording/app_state.hpp"
#include "shell/command_worker.hpp"

namespace ekr::shell {

enum class InstanceCommand { Toggle, Pause, Stop, Show };

// The command-line option ("--toggle", "--pause", "--stop", "--show") of a request.
std::optional<InstanceCommand> instance_option(std::string_view arg);
// The request's word on the channel and back ("toggle", …).
std::string_view request_word(InstanceCommand c);
std::optional<InstanceCommand> parse_request(std::string_view line);

enum class Outcome { Done, Failed, Refused };
struct InstanceReply {
  Outcome outcome = Outcome::Failed;
  std::string text;  // Polish, for the terminal; may hold several lines
};
// One line of JSON, ending in '\n'.
std::string encode_reply(const InstanceReply& r);
std::optional<InstanceReply> decode_reply(std::string_view line);

// Exit codes of `ekranolog --toggle|--pause|--stop|--show`.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;      // the instance ran the command and it failed
inline constexpr int kExitUsage = 2;       // wrong arguments
inline constexpr int kExitNoInstance = 3;  // no instance of this user runs
inline constexpr int kExitRefused = 4;     // the instance refused: nothing to stop or pause,
                                           // or it is quitting
inline constexpr int kExitNoAnswer = 5;    // it could not be reached or did not answer in time
int exit_code_of(Outcome o);

// The back-end command a request runs (the window's own for Show: empty).
std::string_view backend_command(InstanceCommand c);
// The terminal's text for a command's answer.
InstanceReply describe_answer(InstanceCommand c, const bridge::Answer& a);

// `ekranolog --toggle` and the others: asks the running instance, prints its answer (to
// `out` on success, to `err` otherwise) and returns the exit code.
int run_instance_request(InstanceCommand c, std::FILE* out, std::FILE* err);

// A desktop program's start: either this process becomes the user's instance (`listener`,
// null when the channel cannot be made: the program then runs without it, `error` says why),
// or one runs already and was asked to show its window (`exit_code` is then this process's).
struct InstanceClaim {
  std::unique_ptr<platform::InstanceListener> listener;
  std::optional<int> exit_code;
  std::string error;
};
InstanceClaim claim_or_show_running();

// The running instance's end: answers each request through the command worker, so requests
// never overlap the page's commands; Show through `show`, which the shell runs on its UI
// thread and which calls its argument when done.
class InstanceServer {
 public:
  using Show = std::function<bool(std::function<void(bool shown)> done)>;

  InstanceServer(std::unique_ptr<platform::InstanceListener> listener, AppState& state,
                 CommandWorker& worker, Show show);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // No request is taken after this; waits for the one being answered. Idempotent.
  void stop();

 private:
  void loop();
  void serve(platform::ChannelPeer& peer);
  InstanceReply answer(InstanceCommand c);

  std::unique_ptr<platform::InstanceListener> listener_;
  AppState& state_;
  CommandWorker& worker_;
  Show show_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: started after everything it uses exists
};

}  // namespace ekr::shell
