/*
 * Runs HTTP requests on one worker thread per session, using a libcurl multi handle. Callers on
 * any thread queue commands; the worker runs them, drives curl, collects finished transfers and
 * enforces deadlines, then sleeps until the next event. Headers lead to a redirect offer or a
 * response, and a streamed body is held back until the caller allows it. Each completion goes
 * through finish(), which removes the task from the map so that it is reported once. Caller
 * callbacks run on the worker, so a slow one delays the session's other transfers.
 */
#include "net/curl_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "common/url.h"
#include "net/curl_errors.h"

namespace vobbin::net {

namespace {

// Sixteen redirects are followed; the seventeenth fails the task.
constexpr int kMaxRedirects = 16;
// The longest sleep while transfers exist, even when neither curl nor a deadline asks for an
// earlier wake-up.
constexpr long kMaxPollMs = 1000;
// With no transfer the worker sleeps until a command wakes it.
constexpr long kIdlePollMs = 600'000;

double monotonicNow() {
  using namespace std::chrono;
  // A steady clock, so that setting the system time cannot expire or prolong a transfer.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void globalInit() {
  // The guard is shared by all sessions, which may be created on different threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The characters HTTP allows in a token, used here for methods and header names.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Header values may not break the request: no CR, LF or NUL.
bool isSafeHeaderValue(std::string_view value) {
  // The length is given because the literal contains a NUL, where a plain conversion would stop.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Other 3xx codes, such as 304, are delivered as ordinary responses.
bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` read relative to `base`, made absolute; nullopt when it does not parse.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
      out = std::string(text);
      curl_free(text);
    }
  }
  curl_url_cleanup(url);
  return out;
}

// nullopt when the request can be sent; else the error code.
std::optional<int> requestProblem(const HttpRequest& request) {
  auto url = parseUrl(request.url);
  if (!url || !url->hasAuthority) return urlerror::kBadURL;
  if (url->scheme != "http" && url->scheme != "https") return urlerror::kUnsupportedURL;
  if (url->host.empty()) return urlerror::kBadURL;
  if (!isToken(request.method)) return urlerror::kBadURL;
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isSafeHeaderValue(value)) return urlerror::kBadURL;
  }
  return std::nullopt;
}

// The part of a task shared between threads: the caller's handle and decision callback use it
// while the worker owns the rest. The flags are atomic for that reason.
struct TaskState {
  explicit TaskState(uint64_t id) : id(id) {}
  const uint64_t id;
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> decisionMade{false};
};

}  // namespace

// Kept alive by the session and by the worker's own reference. Task handles and decision callbacks
// hold weak references, so keeping one does not prolong the session. Queued commands capture a raw
// pointer, since a shared one inside Core's own queue would be a reference cycle.
struct CurlSession::Core : std::enable_shared_from_this<CurlSession::Core> {
  // One task across all its redirects. Once its start command is queued, the worker alone touches
  // it.
  struct Transfer {
    Core* core = nullptr;
    std::shared_ptr<TaskState> state;
    HttpRequest request;
    StreamHandlers handlers;
    // Buffered tasks collect the body here instead of calling onData.
    bool buffered = false;
    size_t maxBodyBytes = 0;
    BufferedResult result;
    std::function<void(BufferedResult)> bufferedCompletion;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    double startedAt = 0;     // start of the task, redirects included
    double lastActivity = 0;  // last byte either way
    double idleTimeout = 60;
    int redirects = 0;
    curl_off_t lastUpload = 0;

    HttpResponse response;
    bool headersDone = false;
    bool decided = false;  // the response was allowed
    bool paused = false;   // curl holds data until the decision
    // Curl has finished and its handle is freed, but completion waits for decide().
    bool doneWhileUndecided = false;
    std::optional<int> abortCode;       // decided inside a curl callback
    std::optional<HttpRequest> follow;  // a redirect the caller follows
  };

  explicit Core(SessionConfig config) : config(std::move(config)) {
    globalInit();
    multi = curl_multi_init();
  }
  ~Core() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  const SessionConfig config;
  // Driven by the worker; other threads use it just for curl_multi_wakeup, which libcurl allows
  // from any thread.
  CURLM* multi = nullptr;
  std::thread worker;

  std::mutex mutex;
  // Guarded by the mutex, like stopRequested, and run in the order posted.
  std::deque<std::function<void()>> commands;
  bool stopRequested = false;
  std::atomic<uint64_t> nextId{1};

  // Worker-only state.
  std::map<uint64_t, std::shared_ptr<Transfer>> transfers;
  bool invalidated = false;

  void post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(command));
    }
    // A wake-up sent while the worker is not polling makes its next poll return at once, so the
    // command does not wait out a sleep.
    curl_multi_wakeup(multi);
  }

  void requestStop() {
    {
      std::lock_guard lock(mutex);
      stopRequested = true;
    }
    curl_multi_wakeup(multi);
  }

  bool runCommands() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      // Swapping the queue out lets commands run without the lock. They can call caller code that
      // posts again, which would deadlock if the mutex were still held.
      batch.swap(commands);
    }
    for (auto& command : batch) command();
    return !batch.empty();
  }

  // Each round runs commands, then curl, then results, then deadlines, and computes how long it
  // may sleep.
  void run() {
    for (;;) {
      runCommands();
      bool stop;
      {
        std::lock_guard lock(mutex);
        stop = stopRequested;
      }
      if (stop) {
        // Set before cancelling, so that a start command still in the queue ends as cancelled
        // instead of opening a connection.
        invalidated = true;
        cancelAll();
        runCommands();  // completions may have queued more work: it is cancelled too
        cancelAll();
        std::lock_guard lock(mutex);
        // The queue is checked under the lock; if a callback posted more, another round handles
        // it.
        if (commands.empty()) break;
        continue;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      // Results are read before deadlines are checked, so a transfer that has just finished is not
      // reported as timed out.
      readDone();
      double next = checkDeadlines();
      long waitMs = transfers.empty() ? kIdlePollMs : kMaxPollMs;
      long curlMs = -1;
      curl_multi_timeout(multi, &curlMs);
      // Curl reports -1 when it has no timer and 0 when it wants to run immediately.
      if (curlMs >= 0) waitMs = std::min(waitMs, curlMs);
      // Rounded up so the worker does not wake just before the deadline: 0.25 s gives 251 ms.
      if (next > 0) waitMs = std::min(waitMs, static_cast<long>(next * 1000) + 1);
      {
        std::lock_guard lock(mutex);
        // Callbacks in this round may have posted commands; they must not wait for the poll to
        // end.
        if (!commands.empty() || stopRequested) waitMs = 0;
      }
      if (waitMs > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
  }

  void cancelAll() {
    // The ids are copied first because finish() erases from the map being walked.
    std::vector<uint64_t> ids;
    for (const auto& entry : transfers) ids.push_back(entry.first);
    for (uint64_t id : ids) {
      auto it = transfers.find(id);
      if (it != transfers.end()) finish(it->second, TransportError::make(urlerror::kCancelled));
    }
  }

  // Worker: begins a task (or its redirect).
  void start(const std::shared_ptr<Transfer>& t) {
    // Entered in the map before any check, because finish() reports a task just when it finds it
    // there.
    transfers[t->state->id] = t;
    if (invalidated || t->state->cancelRequested) {
      finish(t, TransportError::make(urlerror::kCancelled));
      return;
    }
    if (auto problem = requestProblem(t->request)) {
      finish(t, TransportError::make(*problem));
      return;
    }
    double now = monotonicNow();
    // Counted from the caller's request, so time in the queue and earlier redirects use it up:
    // with a limit of 60 s and 45 s gone, 15 s remain.
    double remaining = config.resourceTimeout - (now - t->startedAt);
    if (remaining <= 0) {
      finish(t, TransportError::make(urlerror::kTimedOut));
      return;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      finish(t, TransportError::make(urlerror::kUnknown));
      return;
    }
    t->easy = easy;
    t->lastActivity = now;
    t->idleTimeout = t->request.timeout.value_or(config.requestTimeout);
    t->lastUpload = 0;
    resetResponse(*t);

    // Lets readDone() get from a curl handle back to its transfer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_URL, t->request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are handled by headersEnded() and followRedirect(), so that the caller's hook sees
    // each one.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which does not work in a threaded program.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config.extraCAFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config.extraCAFile.c_str());
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // An empty string turns proxies off, including those named in environment variables.
    if (!config.useEnvironmentProxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // A proxy's answer to CONNECT is not the server's: it never reaches onHeader.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!config.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, config.userAgent.c_str());
    // The added millisecond matters when less than one remains: 0.4 would become 0, which curl
    // reads as no limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining * 1000) + 1);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Core::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Core::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    // Without this curl does not call the progress function, which watches for cancellation and
    // upload activity.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Core::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());

    const auto& method = t->request.method;
    const auto& body = t->request.body;
    if (method == "GET" && !body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // Setting post fields makes curl send a POST; for another method with a body, the custom
      // request below replaces just the method word.
      if (method == "POST" || body) {
        // The explicit size lets the body contain zero bytes. Curl keeps the pointer without
        // copying, so the request must stay unchanged until the handle is released.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
      }
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : t->request.headers) {
      // Curl takes "Name;" as a header with an empty value, whereas "Name:" would remove the
      // header.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // Removes the Expect header, so a large upload does not wait for a 100 response first.
    list = curl_slist_append(list, "Expect:");
    // Suppresses the form content type that curl adds to post fields by default.
    if (!t->request.header("Content-Type")) list = curl_slist_append(list, "Content-Type:");
    t->headerList = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      finish(t, TransportError::make(urlerror::kUnknown));
    }
  }

  // Clears what the previous hop left behind. The redirect count and start time stay, since they
  // belong to the whole task.
  static void resetResponse(Transfer& t) {
    t.response = HttpResponse{};
    t.headersDone = false;
    t.decided = false;
    t.paused = false;
    t.abortCode.reset();
    t.follow.reset();
    t.result.body.clear();
  }

  // May be called again after the handle is gone. The header list is freed last because the easy
  // handle refers to it.
  void releaseHandle(Transfer& t) {
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.headerList != nullptr) {
      curl_slist_free_all(t.headerList);
      t.headerList = nullptr;
    }
  }

  // Worker: the one completion of a task. `transfer` may be the map entry
  // itself, which the erase below destroys: the task is held by a copy.
  void finish(const std::shared_ptr<Transfer>& transfer, std::optional<TransportError> error) {
    std::shared_ptr<Transfer> t = transfer;
    releaseHandle(*t);
    if (transfers.erase(t->state->id) == 0) return;  // completed already
    if (t->buffered) {
      BufferedResult result = std::move(t->result);
      if (error) {
        // A body over the limit keeps its response, so the caller can still see status and
        // headers; other errors drop it.
        if (error->code != urlerror::kDataLengthExceedsMaximum) result.response.reset();
        result.body.clear();
      }
      result.error = std::move(error);
      // The callback is moved out and the handlers cleared before the call, so the transfer no
      // longer holds what they captured.
      auto completion = std::move(t->bufferedCompletion);
      t->handlers = {};
      if (completion) completion(std::move(result));
    } else {
      auto complete = std::move(t->handlers.onComplete);
      t->handlers = {};
      if (complete) complete(error);
    }
  }

  void readDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      if (raw == nullptr) continue;
      auto it = transfers.find(raw->state->id);
      if (it == transfers.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      // The message and errno are read now because both are lost once the handle is removed.
      CURLcode code = msg->data.result;
      long osErrno = 0;
      curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErrno);
      // Tested before the curl code: following a redirect aborts the transfer from onHeader(),
      // which leaves an error that must not be reported.
      if (t->follow) {
        followRedirect(t);
        continue;
      }
      std::optional<TransportError> error;
      // The reason recorded in a callback outranks curl's code, which just says that a callback
      // stopped the transfer.
      if (t->abortCode) {
        error = TransportError::make(*t->abortCode);
      } else if (t->state->cancelRequested) {
        error = TransportError::make(urlerror::kCancelled);
      } else if (code != CURLE_OK) {
        error = TransportError::make(urlErrorForCurl(code, osErrno));
      } else if (!t->headersDone) {
        error = TransportError::make(urlerror::kBadServerResponse);
      }
      if (!error && !t->decided) {
        // The body ended before the caller decided: hold the end until then.
        releaseHandle(*t);
        t->doneWhileUndecided = true;
        continue;
      }
      finish(t, std::move(error));
    }
  }

  void followRedirect(const std::shared_ptr<Transfer>& t) {
    HttpRequest next = std::move(*t->follow);
    // Released before the request is replaced, because curl may still point into the old body.
    releaseHandle(*t);
    if (++t->redirects > kMaxRedirects) {
      finish(t, TransportError::make(urlerror::kHTTPTooManyRedirects));
      return;
    }
    t->request = std::move(next);
    start(t);
  }

  // Worker: returns seconds to the nearest idle deadline (0 when none).
  double checkDeadlines() {
    double now = monotonicNow();
    double nearest = 0;
    // Expired tasks are gathered first, since finishing them inside the loop would erase from the
    // map being walked.
    std::vector<std::shared_ptr<Transfer>> expired;
    for (const auto& [id, t] : transfers) {
      // A transfer held for a decision has no handle, yet still counts against the total time
      // limit.
      if (t->easy == nullptr && !t->doneWhileUndecided) continue;
      if (now - t->startedAt >= config.resourceTimeout) {
        expired.push_back(t);
        continue;
      }
      double total = config.resourceTimeout - (now - t->startedAt);
      nearest = nearest == 0 ? total : std::min(nearest, total);
      // The idle clock does not run while the caller is making up its mind; the total limit does.
      bool waitingForCaller = t->headersDone && !t->decided;
      if (waitingForCaller || t->easy == nullptr) continue;
      double idle = t->idleTimeout - (now - t->lastActivity);
      if (idle <= 0) {
        expired.push_back(t);
        continue;
      }
      nearest = nearest == 0 ? idle : std::min(nearest, idle);
    }
    for (const auto& t : expired) finish(t, TransportError::make(urlerror::kTimedOut));
    return nearest;
  }

  void cancelTask(uint64_t id) {
    auto it = transfers.find(id);
    if (it != transfers.end()) finish(it->second, TransportError::make(urlerror::kCancelled));
  }

  void decide(uint64_t id, bool allow) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    if (!allow) {
      finish(t, TransportError::make(urlerror::kCancelled));
      return;
    }
    // Set before unpausing, because curl_easy_pause may call onWrite() directly and that would
    // pause again.
    t->decided = true;
    // Restarts the idle clock, so the time spent deciding is not charged to the server.
    t->lastActivity = monotonicNow();
    if (t->doneWhileUndecided) {
      finish(t, std::nullopt);
      return;
    }
    if (t->paused && t->easy != nullptr) {
      t->paused = false;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
  }

  // curl callbacks (worker thread, inside curl_multi_perform).

  // A cancel asked for from another thread ends the transfer at its next callback.
  static bool cancelledInCallback(Transfer& t) {
    if (!t.state->cancelRequested) return false;
    t.abortCode = urlerror::kCancelled;
    return true;
  }

  // Receives one header line at a time. Returning anything but the line's length makes curl abort
  // the transfer.
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (cancelledInCallback(*t)) return 0;
    t->lastActivity = monotonicNow();
    // After the final block only trailers can come; they change nothing the
    // caller has already been told.
    if (t->headersDone) return n;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A status line opens a new block, so headers of an earlier informational one are dropped.
      t->response.headers.clear();
      t->response.status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        int status = 0;
        for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          status = status * 10 + (line[i] - '0');
          if (status > 999) break;
        }
        t->response.status = status;
      }
      return n;
    }
    std::string_view content = trimSpaces(line);
    if (!content.empty()) {
      auto colon = content.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        t->response.headers.emplace_back(std::string(trimSpaces(content.substr(0, colon))),
                                         std::string(trimSpaces(content.substr(colon + 1))));
      }
      return n;
    }
    // The blank line ends a header block; informational blocks are skipped.
    if (t->response.status >= 100 && t->response.status < 200) return n;
    return headersEnded(*t) ? n : 0;
  }

  // The final header block arrived: offer a redirect to the caller, then the
  // response. False aborts the transfer (a followed redirect).
  static bool headersEnded(Transfer& t) {
    t.headersDone = true;
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    t.response.url = effective != nullptr ? effective : t.request.url;
    if (auto length = t.response.header("Content-Length")) {
      int64_t value = 0;
      bool digits = !length->empty() && length->size() < 19;
      for (char c : *length) {
        if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
        else value = value * 10 + (c - '0');
      }
      if (digits) t.response.expectedContentLength = value;
    }
    if (isRedirectStatus(t.response.status) && t.handlers.onRedirect) {
      auto location = t.response.header("Location");
      auto absolute = location ? resolveLocation(t.response.url, *location) : std::nullopt;
      // Checked here for the proposed target and again below, since the hook may return a
      // different URL.
      if (absolute && redirectAllowed(t.request.url, *absolute)) {
        // When the hook returns nothing, the redirect response itself is delivered as the answer.
        auto next = t.handlers.onRedirect(t.response, proposedRedirect(t.request, t.response.status, *absolute));
        if (next && redirectAllowed(t.request.url, next->url)) {
          t.follow = std::move(*next);
          return false;
        }
      }
    }
    if (t.buffered) {
      t.result.response = t.response;
      t.decided = true;
    } else if (t.handlers.onResponse) {
      // The transfer stays undecided here; body data pauses it until the callback is answered.
      t.handlers.onResponse(t.response, t.core->decisionFor(t.state));
    } else {
      t.decided = true;
    }
    return true;
  }

  ResponseDecision decisionFor(const std::shared_ptr<TaskState>& state) {
    std::weak_ptr<Core> weak = weak_from_this();
    return [weak, state](bool allow) {
      // The first answer counts, and later calls do nothing.
      if (state->decisionMade.exchange(true)) return;
      if (auto core = weak.lock()) {
        Core* raw = core.get();
        uint64_t id = state->id;
        // Posted even when the caller answers from inside onResponse, since decide() may free the
        // handle that curl is using at that moment.
        core->post([raw, id, allow] { raw->decide(id, allow); });
      }
    };
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (cancelledInCallback(*t)) return 0;
    if (t->abortCode || t->follow) return 0;
    if (!t->decided) {
      t->paused = true;
      // Curl keeps this chunk and delivers it again after decide() resumes the transfer.
      return CURL_WRITEFUNC_PAUSE;
    }
    t->lastActivity = monotonicNow();
    if (t->buffered) {
      // With a limit of 10 and 8 bytes held, 2 more fit exactly and 3 more abort.
      if (t->result.body.size() + n > t->maxBodyBytes) {
        t->abortCode = urlerror::kDataLengthExceedsMaximum;
        return 0;
      }
      t->result.body.append(data, n);
    } else if (t->handlers.onData) {
      t->handlers.onData(std::string_view(data, n));
    }
    return n;
  }

  // Curl calls this regularly even when no data moves, so a cancel is noticed on a silent
  // connection. A non-zero result aborts.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (cancelledInCallback(*t)) return 1;
    if (ulnow != t->lastUpload) {
      t->lastUpload = ulnow;
      t->lastActivity = monotonicNow();
    }
    return 0;
  }
};

namespace {

class CurlTask final : public HttpTask {
 public:
  CurlTask(std::weak_ptr<CurlSession::Core> core, std::shared_ptr<TaskState> state)
      : core_(std::move(core)), state_(std::move(state)) {}

  void cancel() override {
    // The flag stops a transfer at its next curl callback, and the posted command completes tasks
    // that get no callback.
    state_->cancelRequested = true;
    if (auto core = core_.lock()) {
      uint64_t id = state_->id;
      CurlSession::Core* raw = core.get();
      core->post([raw, id] { raw->cancelTask(id); });
    }
  }

 private:
  std::weak_ptr<CurlSession::Core> core_;
  std::shared_ptr<TaskState> state_;
};

}  // namespace

CurlSession::CurlSession(SessionConfig config) : core_(std::make_shared<Core>(std::move(config))) {
  std::shared_ptr<Core> core = core_;
  // The thread holds its own reference, so Core outlives the session object until run() returns.
  core_->worker = std::thread([core] { core->run(); });
}

// Outstanding tasks complete as cancelled. From another thread this blocks until the worker has
// run those callbacks, so the caller must not hold a lock they need.
CurlSession::~CurlSession() {
  core_->requestStop();
  // A thread cannot join itself; here the worker's own reference keeps Core alive until it ends.
  if (core_->worker.get_id() == std::this_thread::get_id()) {
    // Dropped from one of its own callbacks: the worker ends by itself.
    core_->worker.detach();
  } else if (core_->worker.joinable()) {
    core_->worker.join();
  }
}

namespace {

std::shared_ptr<CurlSession::Core::Transfer> newTransfer(CurlSession::Core& core, HttpRequest request) {
  auto t = std::make_shared<CurlSession::Core::Transfer>();
  t->core = &core;
  t->state = std::make_shared<TaskState>(core.nextId++);
  t->request = std::move(request);
  // Taken on the calling thread, before the task is queued.
  t->startedAt = monotonicNow();
  return t;
}

}  // namespace

// Returns at once; the completion arrives on the worker, even for a request that is refused before
// sending.
std::shared_ptr<HttpTask> CurlSession::send(HttpRequest request, size_t maxBodyBytes,
                                            std::function<void(BufferedResult)> completion,
                                            RedirectHook onRedirect) {
  auto t = newTransfer(*core_, std::move(request));
  t->buffered = true;
  t->maxBodyBytes = maxBodyBytes;
  t->bufferedCompletion = std::move(completion);
  t->handlers.onRedirect = std::move(onRedirect);
  Core* raw = core_.get();
  core_->post([raw, t] { raw->start(t); });
  return std::make_shared<CurlTask>(core_, t->state);
}

// Unlike send(), this hands body data on as it arrives, with no size limit of its own.
std::shared_ptr<HttpTask> CurlSession::stream(HttpRequest request, StreamHandlers handlers) {
  auto t = newTransfer(*core_, std::move(request));
  t->handlers = std::move(handlers);
  Core* raw = core_.get();
  core_->post([raw, t] { raw->start(t); });
  return std::make_shared<CurlTask>(core_, t->state);
}

void CurlSession::invalidateAndCancel() {
  Core* raw = core_.get();
  // Takes effect on the worker after commands queued earlier, so tasks may still be running when
  // this returns. Later requests on the session complete as cancelled.
  core_->post([raw] {
    raw->invalidated = true;
    raw->cancelAll();
  });
}

std::shared_ptr<HttpSession> makeCurlSession(const SessionConfig& config) {
  return std::make_shared<CurlSession>(config);
}

HttpSessionFactory curlSessionFactory() {
  // Each call makes a separate session with its own worker thread.
  return [](const SessionConfig& config) { return makeCurlSession(config); };
}

}  // namespace vobbin::net
