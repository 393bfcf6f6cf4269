// The built application under the private Xvfb of with-xvfb.sh with openbox,
// driven through its settings and chat windows with xdotool, talking to
// loopback TLS stand-ins of the gateway and the cloud service that trust a
// throwaway CA (VOBBIN_TEST_CA_FILE, honoured under --self-test only).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integration/net/loopback_server.h"
#include "support/temp_dir.h"

namespace vobbin::e2e {

using Clock = std::chrono::steady_clock;

// One request a stand-in received, with the moment it had read it whole.
struct Received {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> authorization;
  Clock::time_point at;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// What a stand-in answers: a status and a JSON body, and more headers.
struct Reply {
  Reply(std::pair<int, std::string> answer) : status(answer.first), body(std::move(answer.second)) {}
  Reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A loopback service answering every request with `answer`: https trusting
// `certs`, or plain http without them.
class StandIn {
 public:
  using Answer = std::function<Reply(const Received&)>;
  StandIn(const testing::TestCertificates* certs, Answer answer);
  void setAnswer(Answer answer);
  std::string baseUrl() const;
  std::vector<Received> received() const;
  size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  Answer answer_;
  std::unique_ptr<testing::LoopbackServer> server_;
};

class PagesRig {
 public:
  // `app`: the application's executable in its bundle.
  explicit PagesRig(std::string app);
  // Later launches start this executable (of a bundle copy) instead.
  void useApp(std::string app) { app_ = std::move(app); }
  ~PagesRig();
  PagesRig(const PagesRig&) = delete;
  PagesRig& operator=(const PagesRig&) = delete;

  bool ready() const { return ready_; }
  const std::string& dataDir() const { return dataDir_; }
  std::string work(const std::string& name) const { return work_.file(name); }
  StandIn& gateway() { return *gateway_; }
  StandIn& cloud() { return *cloud_; }
  // The CA the application is told to trust.
  const std::string& caFile() const { return certs_.caFile(); }

  // Starts the application with "--self-test" and a script of that text in
  // developer mode, local time about noon, the stand-ins as the cloud, and
  // `env` on top.
  bool launch(const std::string& script, const std::map<std::string, std::string>& env = {});
  // Starts the application with these arguments and the same environment.
  bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  pid_t pid() const { return app_pid_; }
  // Ends the application with SIGTERM (SIGKILL after 10 s); its exit status.
  int stop();
  // Waits for the application to end by itself; its standard output, or
  // none when it did not end in time (it is then killed).
  std::optional<std::string> finish(std::chrono::seconds timeout);
  // Waits for the application to end by itself; its exit status, or -1 when
  // it did not end in time (it is then killed).
  int waitEnd(std::chrono::seconds timeout);
  std::string standardError() const;

  // A visible window whose name matches the regular expression.
  std::optional<std::string> waitForWindow(const std::string& nameRegex, std::chrono::seconds timeout);
  bool activate(const std::string& window);
  // xdotool key with each argument (e.g. "alt+2", "Return").
  bool key(const std::vector<std::string>& keys);
  bool type(const std::string& text);
  // The text of the page in that window, through select-all and the
  // clipboard; empty when it could not be read.
  // `keys` select and copy it: by default all of the focused field or page.
  std::string pageText(const std::string& window, const std::vector<std::string>& keys = {"ctrl+a", "ctrl+c"});
  // Polls `done` every 20 ms up to `timeout`.
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  bool xdotool(std::vector<std::string> args, std::string* output = nullptr);

  std::string app_;
  test::TempDir work_;
  std::string dataDir_;
  testing::TestCertificates certs_;
  std::unique_ptr<StandIn> gateway_;
  std::unique_ptr<StandIn> cloud_;
  pid_t openbox_ = -1;
  pid_t app_pid_ = -1;
  bool ready_ = false;
};

// Runs a program (absolute path or found on PATH) with arguments, standard
// output into `output` when given; its exit status, -1 when it did not end
// within `timeout` (it is then killed) or could not start.
int runProgram(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout);

// The chat-completions answer of the gateway stand-in.
std::string gatewayAnswer(const std::string& reply);

}  // namespace vobbin::e2e
