/*
 * Drives a real updater from the test's thread and plays the package host for it. A test sets the
 * rig's fields, and the first updater() call builds the updater from them. The updater's state
 * changes are appended to `states`, which status(), handedToInstaller() and the wait helpers read.
 * Work for the main queue runs only while a wait helper or the destructor pumps it, so a test that
 * does not wait sees no progress there. PackageServer answers requests from its current content,
 * with faults chosen per request by an optional script.
 */
#include "integration/updater/updater_rig.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "net/curl_session.h"

namespace vobbin::updater::testing {

namespace {

// The updater's uptime and the rig's own deadlines both use this clock, which changes to the
// system time do not move.
double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string sha256Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xaf becomes "af", and the 32 digest bytes become 64 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string patternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // The multiplier is odd, so different seeds start from different states. Adding 1 makes seed 0
  // start at 1; from a state of 0 the shifts below would yield nothing but zero bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // No value means the file could not be opened; an existing empty file gives an empty string.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

UpdaterRig::UpdaterRig() {
  char pattern[] = "/tmp/vobbin-updater-XXXXXX";
  root_ = ::mkdtemp(pattern) ? pattern : "/tmp";
  folder = root_ + "/cache/vobbin-video-actions/vobbin-update";
}

UpdaterRig::~UpdaterRig() {
  // The rig lets go of the updater first, then pumps for at least 200 ms (40 times 5 ms) so that
  // late tasks run while the queues and the folder still exist.
  updater_.reset();
  // Work still on its way from the io queue and the sessions lands on the main queue.
  for (int i = 0; i < 40; ++i) {
    dispatch_.fakeMain().runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

AppUpdater& UpdaterRig::updater() {
  // info, env and the plain fields are copied here, so changing them after the first call has no
  // effect on this updater. The callbacks hold `this` instead and write to the live rig.
  if (!updater_) {
    updater_ = AppUpdater::create(AppUpdaterDependencies{
        .dispatch = dispatch_,
        .sessionFactory =
            [](const net::SessionConfig& config) {
              net::SessionConfig local = config;
              // A proxy set in the environment of the test machine must not get between the
              // updater and the loopback servers.
              local.useEnvironmentProxy = false;
              return net::makeCurlSession(local);
            },
        .infoValue = [info = info](const std::string& key) -> std::optional<Json> {
          if (!info.contains(key)) return std::nullopt;
          return info[key];
        },
        .environment = [env = env](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .arguments = {},
        .installedAssetsVersion = [] { return std::optional<std::string>("2026-12-06"); },
        .cloudBaseURL = "https://cloud.vobbin.app",
        .openURL = [this](const std::string& url) { opened.push_back(url); },
        .workingFolder = folder,
        .bundlePath = bundlePath,
        .processes = processes,
        .framePacks = framePacks,
        .locationProbe = std::nullopt,
        .uptime = steadySeconds,
        .devMode = devMode,
        .onStateChange = [this](const Json& state) { states.push_back(state); },
        .onMandatoryRequired = [] {},
        .onRequestTerminate = [this] {
          // Counted before the hook runs, so the hook already sees the new number.
          ++terminateRequests;
          if (onRequestTerminate) onRequestTerminate();
        },
        .settings = settings,
    });
  }
  return *updater_;
}

bool UpdaterRig::runUntil(const std::function<bool()>& done, double seconds) {
  double end = steadySeconds() + seconds;
  auto& main = dispatch_.fakeMain();
  while (steadySeconds() < end) {
    main.runUntilIdle();
    if (done()) return true;
    // Each round moves the virtual clock 10 ms but sleeps only 2 ms, so the updater's timers can
    // run up to about five times faster than real time: 5 seconds of waiting may pass 25 virtual
    // ones.
    main.advance(0.01);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last pump and check after the deadline, so even a wait of zero seconds runs what is
  // already queued.
  main.runUntilIdle();
  return done();
}

bool UpdaterRig::runUntilStatus(const std::set<std::string>& statuses, double seconds) {
  return runUntil([&] { return statuses.count(status()) > 0; }, seconds);
}

bool UpdaterRig::runToEnd(double settle) {
  bool ended = runUntil([&] { return handedToInstaller() || status() == "error"; });
  // The condition never holds, so this only pumps for `settle` seconds to let later state changes
  // arrive. The result comes from the first wait and is false if that timed out.
  runUntil([] { return false; }, settle);
  return ended;
}

bool UpdaterRig::handedToInstaller() const {
  // Searches the whole history, because the status may have moved on from "installing" by the time
  // it is asked.
  return std::any_of(states.begin(), states.end(), [](const Json& s) { return s["status"] == "installing"; });
}

std::string UpdaterRig::status() const { return states.empty() ? "idle" : states.back()["status"].get<std::string>(); }

UpdateInfo UpdaterRig::package(const std::string& url, int64_t size, const std::string& sha256) {
  UpdateInfo info;
  // Newer than the 2.4.8 the rig reports as installed. The filename below is also the default of
  // paths().
  info.latestVersion = "2.5.0";
  info.size = size;
  info.sha256 = sha256;
  info.filename = "pkg.dmg";
  info.directDownloadURL = url;
  return info;
}

void UpdaterRig::download(const std::string& url, int64_t size, const std::string& sha256, const std::string& token) {
  // The offer has to be in place before startInstall, which is given only the token.
  updater().applyAvailableUpdate(package(url, size, sha256));
  updater().startInstall(token);
}

void UpdaterRig::leavePart(const UpdateInfo& info, const std::string& bytes) {
  (void)prepareWorkingFolder(folder);
  // Writing does not create folders, so the working folder is prepared first. The metadata written
  // next holds version, digest and size, so a later download has to offer the same values to match
  // this part.
  writeFile(paths(info.filename).part, bytes);
  (void)writePartMeta(paths(info.filename).meta, PartMeta{info.latestVersion, info.sha256, info.size});
}

PackageServer::PackageServer(std::string content, Script script)
    : content_(std::move(content)), script_(std::move(script)) {
  // Created last, because a request may call handle() as soon as the server listens, and that
  // needs the content and the script. The member is also declared last, so it is destroyed before
  // what handle() uses.
  server_ = std::make_unique<vobbin::testing::LoopbackServer>(
      [this](Connection& connection, const ReceivedRequest& request) { handle(connection, request); });
}

void PackageServer::setContent(std::string content, std::string etag) {
  // Content and ETag change under one lock, so a reply cannot pair the old bytes with the new tag.
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
  etag_ = std::move(etag);
}

void PackageServer::handle(Connection& connection, const ReceivedRequest& request) {
  // Numbers requests from 0 in order of arrival; the counter is atomic, so two requests never
  // share an index.
  size_t index = count_++;
  std::string content, etag;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the lock is not held while sending: a slow or stalled reply does not block
    // setContent.
    content = content_;
    etag = etag_;
  }
  Reply reply = script_ ? script_(index, request) : Reply{};
  if (reply.kind == Reply::Kind::Status) {
    connection.respond(reply.status, {}, "refused");
    return;
  }
  if (reply.kind == Reply::Kind::Redirect) {
    connection.respond(302, {{"Location", reply.location}}, "");
    return;
  }
  int64_t size = static_cast<int64_t>(content.size());
  int64_t from = 0;
  auto range = request.header("Range");
  // stoll stops at the dash, so "bytes=5000-" gives 5000.
  if (range && range->rfind("bytes=", 0) == 0) from = std::stoll(range->substr(6));
  std::string head;
  // WrongRange without a Range header goes on to the 206 branch with `from` at 0: for 100 bytes it
  // announces "bytes 7-99/100" and still sends all 100.
  if (reply.kind == Reply::Kind::IgnoreRange || (!range && reply.kind != Reply::Kind::WrongRange)) {
    from = 0;
    head = "HTTP/1.1 200 OK\r\n";
  } else if (from >= size) {
    connection.respond(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
    return;
  } else {
    int64_t shown = reply.kind == Reply::Kind::WrongRange ? from + 7 : from;
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(shown) + "-" +
           std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
  }
  std::string_view body = std::string_view(content).substr(static_cast<size_t>(from));
  // The length is taken before the cut below, so a cut reply closes short of what it announced.
  head += "ETag: " + etag + "\r\nContent-Length: " + std::to_string(body.size() + reply.claimExtra) +
          "\r\nConnection: close\r\n\r\n";
  if (!connection.write(head)) return;
  // 0 sends the headers alone; a negative value, or one not below the body's length, cuts nothing.
  if (reply.cutAfter >= 0 && static_cast<size_t>(reply.cutAfter) < body.size()) body = body.substr(0, reply.cutAfter);
  while (!body.empty()) {
    size_t n = std::min<size_t>(body.size(), 64 << 10);
    // A failed write ends the reply, without the remaining pieces or the pause.
    if (!connection.write(body.substr(0, n))) return;
    body.remove_prefix(n);
  }
  // The connection stays open during the pause, so the client sees silence first and the close
  // only afterwards.
  if (reply.stallMs > 0) connection.pause(std::chrono::milliseconds(reply.stallMs));
}

}  // namespace vobbin::updater::testing
