/*
 * Runs the application as a child process beside openbox and two loopback servers, and steers its
 * windows by running xdotool as further short-lived children. The constructor makes the folders,
 * the servers and the window manager, and callers must see ready() true before start() or
 * launch(), because start() dereferences cloud_. Each child goes through spawn() and is reaped by
 * waitFor(), so no step waits without a limit. The application's output lands in files of the work
 * folder, which finish() and standardError() read back. Server handlers share the answer and the
 * request log with the test under one mutex.
 */
#include "e2e/pages/pages_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.h"

extern char** environ;

namespace vobbin::e2e {

using namespace std::chrono_literals;

namespace {

// A file that is absent or unreadable gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The environment of this process with `extra` on top.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  // Keyed by name so that an override replaces the inherited entry instead of adding a second one.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c".
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : extra) all[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

// Starts a child without waiting for it; -1 when it could not start. Both output files are
// truncated, so a second run with the same paths erases the first one's output.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // These arrays only borrow the strings of argv and env, and both need the closing null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for `pid` up to `timeout`; its exit status, or -1 after killing it.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls with WNOHANG, since waitpid has no timeout of its own. A child killed by a signal
  // reports 128 plus its number, so SIGTERM (15) gives 143 and cannot be taken for a clean 0.
  auto deadline = Clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    // Tested after waitpid, so a child that has already ended is still reported at a zero timeout.
    // Past the deadline, the blocking waitpid after SIGKILL keeps the child from staying a zombie.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// A time zone in which it is about noon now, so that the cat is awake by
// its default rhythm (it sleeps 23:00 to 07:00).
std::string noonZone() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The result lies in -12 to 11. At 20 h UTC it is 8 and at 3 h UTC it is -9. Etc/GMT names count
  // hours behind UTC as positive, so these give "Etc/GMT+8" and "Etc/GMT-9", both 12 h local.
  int offset = ((utc.tm_hour - 12) % 24 + 36) % 24 - 12;  // hours behind UTC
  if (offset >= 0) return "Etc/GMT+" + std::to_string(offset);
  return "Etc/GMT" + std::to_string(offset);
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) {
  test::TempDir scratch;
  std::string out = scratch.file("out");
  pid_t pid = spawn(argv, environmentWith({}), out, "/dev/null");
  if (pid < 0) return -1;
  int status = waitFor(pid, timeout);
  // Read after a timeout too, so the caller gets what the program had written until then.
  if (output) *output = readAll(out);
  return status;
}

std::string gatewayAnswer(const std::string& reply) {
  Json answer = {{"id", "e2e"},
                 {"model", "deepseek-v4.1-flash-1017"},
                 {"choices", Json::array({Json{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", reply}}},
                                               {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  // dump() escapes the reply, so quotes inside it, as in a reminder tag's JSON, keep the document
  // valid.
  return answer.dump();
}

// ---- StandIn ----

std::optional<std::string> Received::header(std::string_view name) const {
  testing::ReceivedRequest lookup;
  lookup.headers = headers;
  return lookup.header(name);
}

StandIn::StandIn(const testing::TestCertificates* certs, Answer answer) : answer_(std::move(answer)) {
  // Runs for each request. server_ is the last member declared, so it is destroyed first, while
  // the mutex and log its handler uses still exist.
  server_ = std::make_unique<testing::LoopbackServer>(
      [this](testing::Connection& connection, const testing::ReceivedRequest& request) {
        Received r{request.method, request.target, request.body, request.header("Authorization"), Clock::now(),
                   request.headers};
        // Copied under the lock but called outside it: an answer may itself call count() or
        // setAnswer() without deadlocking.
        Answer answer;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          answer = answer_;
        }
        Reply reply = answer(r);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Logged before responding, so a client holding its reply is already counted. An answer
          // calling count() does not yet see its own request.
          received_.push_back(std::move(r));
        }
        reply.headers.emplace_back("Content-Type", "application/json");
        connection.respond(reply.status, reply.headers, reply.body);
      },
      certs);
}

// A request that has already copied the old answer still finishes with it.
void StandIn::setAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(answer);
}

std::string StandIn::baseUrl() const { return server_->url(""); }

std::vector<Received> StandIn::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t StandIn::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

// ---- PagesRig ----

PagesRig::PagesRig(std::string app) : app_(std::move(app)), dataDir_(work_.file("data")) {
  if (!certs_.ok() || ::mkdir(dataDir_.c_str(), 0700) != 0 || ::mkdir(work_.file("config").c_str(), 0700) != 0) {
    return;
  }
  gateway_ = std::make_unique<StandIn>(&certs_, [](const Received&) {
    return std::make_pair(200, gatewayAnswer("喵，我在呢！"));
  });
  cloud_ = std::make_unique<StandIn>(&certs_, [](const Received& r) -> Reply {
    if (r.path == "/api/account/activate") {
      return std::make_pair(200, std::string(R"({"token":")") + std::string(48, 'T') +
                                     R"(","account":{"id":"e2e-account","nickname":"","askedNickname":false}})");
    }
    if (r.path == "/api/chat/messages") return std::make_pair(200, std::string(R"({"messages":[]})"));
    return std::make_pair(200, std::string("{}"));
  });
  // If openbox fails to start, the check below stops at once instead of polling for 10 s.
  openbox_ = spawn({"openbox"}, environmentWith({}), "/dev/null", "/dev/null");
  // The manager owns the screen once it answers for the root window.
  ready_ = openbox_ > 0 && waitUntil(
                               [] {
                                 std::string out;
                                 return runProgram({"wmctrl", "-m"}, &out, 2s) == 0 && !out.empty();
                               },
                               10s);
}

PagesRig::~PagesRig() {
  for (pid_t* pid : {&app_pid_, &openbox_}) {
    if (*pid > 0) {
      ::kill(*pid, SIGTERM);
      if (waitFor(*pid, 3s) < 0) ::kill(*pid, SIGKILL);
      *pid = -1;
    }
  }
}

bool PagesRig::launch(const std::string& script, const std::map<std::string, std::string>& env) {
  std::string scriptPath = work_.file("script.js");
  // The temporary stream closes at the end of this statement, so the script is written out before
  // the application starts.
  std::ofstream(scriptPath) << script;
  return start({"--self-test", scriptPath}, env);
}

bool PagesRig::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // Three layers: this process's environment, then these values, then `env`. HOME and the XDG
  // folders point into the work folder, away from the user's own settings.
  std::map<std::string, std::string> all = {
      {"VOBBIN_TEST_DATA_DIR", dataDir_},
      {"XDG_CONFIG_HOME", work_.file("config")},
      {"XDG_DATA_HOME", work_.file("share")},
      {"HOME", work_.path()},
      {"TZ", noonZone()},
      {"VOBBIN_DEV_MODE", "1"},
      {"VOBBIN_TEST_CA_FILE", certs_.caFile()},
      {"VOBBIN_CLOUD_BASE_URL", cloud_->baseUrl()},
      {"GTK_USE_PORTAL", "0"},
  };
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> argv{app_};
  argv.insert(argv.end(), args.begin(), args.end());
  app_pid_ = spawn(argv, environmentWith(all), work_.file("app.out"), work_.file("app.err"));
  return app_pid_ > 0;
}

int PagesRig::stop() {
  if (app_pid_ <= 0) return -1;
  ::kill(app_pid_, SIGTERM);
  // The 2 s shutdown is measured by its own test; a loaded CI machine can
  // take longer to end the engine's processes.
  int status = waitFor(app_pid_, 10s);
  // Forgetting the reaped pid keeps the destructor from signalling a number the system may have
  // reused.
  app_pid_ = -1;
  return status;
}

std::optional<std::string> PagesRig::finish(std::chrono::seconds timeout) {
  // A non-zero exit also gives none, even when it came in time.
  if (waitEnd(timeout) != 0) return std::nullopt;
  return readAll(work_.file("app.out"));
}

int PagesRig::waitEnd(std::chrono::seconds timeout) {
  if (app_pid_ <= 0) return -1;
  int status = waitFor(app_pid_, timeout);
  app_pid_ = -1;
  return status;
}

std::string PagesRig::standardError() const { return readAll(work_.file("app.err")); }

bool PagesRig::xdotool(std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), "xdotool");
  // The limit also bounds "windowactivate --sync", which otherwise waits until the window is
  // active.
  return runProgram(args, output, 15s) == 0;
}

std::optional<std::string> PagesRig::waitForWindow(const std::string& nameRegex, std::chrono::seconds timeout) {
  std::optional<std::string> found;
  waitUntil(
      [&] {
        std::string out;
        if (!xdotool({"search", "--onlyvisible", "--name", nameRegex}, &out)) return false;
        std::istringstream lines(out);
        std::string id;
        // When several windows match, the first id printed wins.
        if (!std::getline(lines, id) || id.empty()) return false;
        found = id;
        return true;
      },
      timeout);
  return found;
}

bool PagesRig::activate(const std::string& window) {
  bool ok = xdotool({"windowactivate", "--sync", window});
  std::this_thread::sleep_for(150ms);
  return ok;
}

bool PagesRig::key(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    // One xdotool run for each key; at a failure the keys before it have already been delivered.
    if (!xdotool({"key", "--clearmodifiers", k})) return false;
    std::this_thread::sleep_for(120ms);
  }
  return true;
}

bool PagesRig::type(const std::string& text) {
  // At 25 ms a character, the 15 s limit of xdotool() leaves room for roughly 600 characters.
  bool ok = xdotool({"type", "--delay", "25", text});
  std::this_thread::sleep_for(100ms);
  return ok;
}

std::string PagesRig::pageText(const std::string& window, const std::vector<std::string>& keys) {
  if (!activate(window) || !key(keys)) return {};
  std::string text;
  if (runProgram({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, &text, 5s) != 0) return {};
  return text;
}

bool PagesRig::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Checked before the deadline, so a zero timeout still looks once. A slow `done` can overrun
    // the timeout, as it is not interrupted.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace vobbin::e2e
