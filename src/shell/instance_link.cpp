/*
 * Carries a command from a second process to the running instance and brings the answer back; both
 * ends of the exchange are here. The asking end connects, writes one word and a newline, then
 * reads one JSON line and turns it into text and an exit code. The running end accepts, reads,
 * answers and writes on a single thread, so requests are served one after another. That thread
 * does not run commands itself: it hands them to the command worker or the show callback and waits
 * for the result. A stop raises a flag that this wait polls, so shutdown does not depend on an
 * answer arriving.
 */
#include "shell/instance_link.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/logger.hpp"
#include "recording/controller.hpp"
#include "text/text.hpp"

namespace ekr::shell {
namespace {

using namespace std::chrono_literals;

struct Entry {
  InstanceCommand command;
  std::string_view option, word, backend;
};
// One row ties together a command's enum value, option, channel word and back-end name, and the
// lookups below scan these rows. Show has no back-end name because answer() sends it to the show
// callback instead of the worker.
constexpr Entry kEntries[] = {
    {InstanceCommand::Toggle, "--toggle", "toggle", "toggle_recording"},
    {InstanceCommand::Pause, "--pause", "pause", "toggle_pause"},
    {InstanceCommand::Stop, "--stop", "stop", "stop_recording"},
    {InstanceCommand::Show, "--show", "show", ""},
};

const Entry& entry(InstanceCommand c) {
  for (const auto& e : kEntries)
    if (e.command == c) return e;
  // Every enumerator has a row, so this is reached only by a value cast from outside the enum.
  return kEntries[0];
}

// The longest word, "toggle", has 6 characters, so 64 leaves plenty of room for the line.
constexpr std::size_t kMaxRequest = 64;
constexpr std::size_t kMaxReply = 64 * 1024;
// A client that connects and says nothing must not hold the channel.
constexpr auto kRequestLimit = 2s;
constexpr auto kWriteLimit = 5s;
constexpr auto kConnectLimit = 5s;
// A stop waits for FFmpeg to finish its file, which may take minutes at worst.
constexpr auto kAnswerLimit = 200s;

// What the controller answers a stop or a pause when nothing records: not a failure of the
// command, a refusal to do something that is not there.
constexpr std::string_view kNotRecording = "Nie trwa nagrywanie";

// Minutes are not carried into hours: 3725 seconds gives "62:05".
std::string clock_text(uint64_t seconds) {
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Joins the paths with newlines, none at the end. Entries that are not strings are skipped, and a
// missing or non-array "paths" gives an empty text.
std::string files_text(const nlohmann::json& j) {
  std::string out;
  if (j.contains("paths") && j["paths"].is_array()) {
    for (const auto& p : j["paths"])
      if (p.is_string()) out += (out.empty() ? "" : "\n") + p.get<std::string>();
  }
  return out;
}

}  // namespace

std::optional<InstanceCommand> instance_option(std::string_view arg) {
  for (const auto& e : kEntries)
    if (e.option == arg) return e.command;
  return std::nullopt;
}

std::string_view request_word(InstanceCommand c) { return entry(c).word; }

std::optional<InstanceCommand> parse_request(std::string_view line) {
  // Accepts a line ended by "\r\n" too: "stop\r" still matches "stop". Only one '\r' is removed,
  // and the rest must match exactly.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (const auto& e : kEntries)
    if (e.word == line) return e.command;
  return std::nullopt;
}

std::string_view backend_command(InstanceCommand c) { return entry(c).backend; }

std::string encode_reply(const InstanceReply& r) {
  static constexpr std::string_view names[] = {"done", "failed", "refused"};
  nlohmann::json j;
  // Indexed by the enum's value, so the names must stay in the order Done, Failed, Refused.
  j["result"] = names[static_cast<int>(r.outcome)];
  j["text"] = text::decode_lossy(r.text);
  // dump() escapes line breaks inside the text, so a reply of several lines still travels as one
  // line and the final newline marks its end. The replace handler keeps invalid UTF-8 from
  // throwing here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<InstanceReply> decode_reply(std::string_view line) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends as nullopt.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("result") || !j["result"].is_string() || !j.contains("text") ||
      !j["text"].is_string())
    return std::nullopt;
  const auto result = j["result"].get<std::string>();
  InstanceReply r{Outcome::Done, j["text"].get<std::string>()};
  if (result == "done") return r;
  if (result == "failed") return r.outcome = Outcome::Failed, r;
  if (result == "refused") return r.outcome = Outcome::Refused, r;
  return std::nullopt;
}

int exit_code_of(Outcome o) {
  switch (o) {
    case Outcome::Done:
      return kExitDone;
    case Outcome::Refused:
      return kExitRefused;
    case Outcome::Failed:
      break;
  }
  return kExitFailed;
}

InstanceReply describe_answer(InstanceCommand c, const bridge::Answer& a) {
  if (!a.ok) {
    // The refusal is recognised by the exact text. If the controller's wording changes without
    // this constant, the exit code turns from 4 into 1.
    const auto outcome = a.body == kNotRecording ? Outcome::Refused : Outcome::Failed;
    return {outcome, a.body};
  }
  if (c == InstanceCommand::Show) return {Outcome::Done, "Pokazano okno Ekranolog"};
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  // A body that is not a JSON object is shown to the user as it came.
  if (!j.is_object()) return {Outcome::Done, a.body};
  std::string text;
  // The presence of "paused" marks a pause answer: paused true with 75 seconds gives "Nagrywanie
  // wstrzymane (1:15)". Start and stop answers are told apart by "status" instead.
  if (j.contains("paused") && j["paused"].is_boolean()) {
    const uint64_t s = j.value("seconds", uint64_t{0});
    text = fmt::format("{} ({})",
                       j["paused"].get<bool>() ? "Nagrywanie wstrzymane" : "Nagrywanie wznowione",
                       clock_text(s));
  } else if (j.value("status", "") == "started") {
    text = "Nagrywanie rozpoczęte: " + files_text(j);
  } else if (j.value("status", "") == "stopped") {
    text = "Nagranie zapisane: " + files_text(j);
  } else {
    text = a.body;
  }
  // A warning is added below the text, but the outcome stays Done and so does the exit code.
  if (j.contains("warning") && j["warning"].is_string() && !j["warning"].get<std::string>().empty())
    text += "\nUwaga: " + j["warning"].get<std::string>();
  return {Outcome::Done, text};
}

namespace {

// One request to the running instance: the exit code and what to print.
std::pair<int, InstanceReply> request(InstanceCommand c) {
  auto peer = platform::connect_instance(kConnectLimit);
  if (!peer) {
    if (peer.error().no_instance)
      return {kExitNoInstance, {Outcome::Failed, "Ekranolog nie jest uruchomiony."}};
    return {kExitNoAnswer,
            {Outcome::Failed,
             "Nie można połączyć się z działającym Ekranologiem: " + peer.error().text}};
  }
  const std::string line = std::string(request_word(c)) + "\n";
  if (auto w = (*peer)->write_all(line, kWriteLimit); !w)
    return {kExitNoAnswer,
            {Outcome::Failed, "Nie można wysłać polecenia do Ekranologa: " + w.error()}};
  auto got = (*peer)->read_line(kMaxReply, kAnswerLimit);
  if (!got) return {kExitNoAnswer, {Outcome::Failed, "Ekranolog nie odpowiedział: " + got.error()}};
  auto reply = decode_reply(*got);
  if (!reply) return {kExitNoAnswer, {Outcome::Failed, "Ekranolog odpowiedział niezrozumiale."}};
  // Braced initialisers run left to right, so the outcome is read before the reply is moved.
  return {exit_code_of(reply->outcome), std::move(*reply)};
}

}  // namespace

int run_instance_request(InstanceCommand c, std::FILE* out, std::FILE* err) {
  auto [code, reply] = request(c);
  std::fprintf(code == kExitDone ? out : err, "%s\n", reply.text.c_str());
  return code;
}

InstanceClaim claim_or_show_running() {
  // An instance that ends just as we ask it leaves the channel free: claim it then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto claim = platform::claim_instance();
    if (claim) return {std::move(*claim), std::nullopt, {}};
    // The channel could not be made for another reason than a running instance. exit_code stays
    // empty, so the caller can tell this from a start that should end.
    if (!claim.error().taken) return {nullptr, std::nullopt, claim.error().text};
    auto [code, reply] = request(InstanceCommand::Show);
    if (code == kExitNoInstance) continue;
    if (code == kExitDone) {
      std::printf("Ekranolog już działa: pokazano jego okno.\n");
      return {nullptr, 0, {}};
    }
    std::fprintf(stderr, "Ekranolog: %s\n", reply.text.c_str());
    return {nullptr, 1, {}};
  }
  return {nullptr, 1, {}};
}

InstanceServer::InstanceServer(std::unique_ptr<platform::InstanceListener> listener,
                               AppState& state, CommandWorker& worker, Show show)
    : listener_(std::move(listener)),
      state_(state),
      worker_(worker),
      show_(std::move(show)),
      thread_([this] { loop(); }) {}

InstanceServer::~InstanceServer() { stop(); }

void InstanceServer::stop() {
  // The flag goes first so that a wait in answer() ends at its next check. close() then makes
  // accept() report a closed channel, and only after the join may the listener go, since the loop
  // uses it. A second call finds nothing left to close or join.
  stopping_.store(true);
  if (listener_) listener_->close();
  if (thread_.joinable()) thread_.join();
  listener_.reset();  // the channel is free at once, not when the shell goes
}

void InstanceServer::loop() {
  for (;;) {
    auto got = listener_->accept();
    if (!got.peer) {
      if (got.refused.empty()) return;  // closed
      log::warn("instance: odrzucono połączenie: {}", got.refused);
      continue;
    }
    serve(*got.peer);
  }
}

// A request that cannot be read in time or in size gets no reply, only a log entry; an unknown
// word is answered with Failed.
void InstanceServer::serve(platform::ChannelPeer& peer) {
  auto line = peer.read_line(kMaxRequest, kRequestLimit);
  if (!line) {
    log::warn("instance: nieprawidłowe żądanie: {}", line.error());
    return;
  }
  InstanceReply reply;
  if (auto c = parse_request(*line)) {
    log::info("instance: żądanie {}", request_word(*c));
    reply = answer(*c);
  } else {
    reply = {Outcome::Failed, "Nieznane polecenie"};
  }
  if (auto w = peer.write_all(encode_reply(reply), kWriteLimit); !w)
    log::warn("instance: nie można wysłać odpowiedzi: {}", w.error());
}

InstanceReply InstanceServer::answer(InstanceCommand c) {
  {
    // Held only for the check: the wait below can be long and must not keep others from
    // quit_mutex.
    std::lock_guard lock(state_.quit_mutex);
    if (state_.quitting) return {Outcome::Refused, "Ekranolog kończy pracę"};
  }
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bridge::Answer> answer;  // guarded by mutex
  };
  // Shared with the callback, because answer() may return on a stop while the callback is still
  // held elsewhere and may run later.
  auto pending = std::make_shared<Pending>();
  auto deliver = [pending](bridge::Answer a) {
    {
      std::lock_guard lock(pending->mutex);
      pending->answer = std::move(a);
    }
    pending->cv.notify_all();
  };
  bool queued = false;
  if (c == InstanceCommand::Show) {
    // An empty callback counts as not queued and ends in the refusal below.
    queued = show_ && show_([deliver](bool shown) {
               deliver(shown ? bridge::Answer{true, "null"}
                             : bridge::Answer{false, "Nie można pokazać okna"});
             });
  } else {
    queued = worker_.submit(std::string(backend_command(c)), nlohmann::json::object(),
                            [deliver](bridge::Answer a) { deliver(std::move(a)); });
  }
  if (!queued) return {Outcome::Refused, "Ekranolog kończy pracę"};
  // The worker drops waiting calls when the program ends; stop() must not wait for those.
  std::unique_lock lock(pending->mutex);
  // An answer that has arrived is returned even if a stop came meanwhile. stop() does not notify
  // this condition variable, so the wait wakes every 100 ms to look at the flag.
  while (!pending->answer) {
    if (stopping_.load()) return {Outcome::Refused, "Ekranolog kończy pracę"};
    pending->cv.wait_for(lock, 100ms);
  }
  return describe_answer(c, *pending->answer);
}

}  // namespace ekr::shell
