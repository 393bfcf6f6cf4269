/*
 * Accepts connections on a kernel-chosen loopback port and hands each parsed HTTP request to a
 * handler supplied by the test. One thread accepts; each connection gets its own thread, which
 * does the optional TLS handshake, reads one request, records it, runs the handler and closes the
 * socket. So the handler can run on several threads at once. Those threads share the stop flag,
 * the list of requests and the thread list held in Impl, and stop() must join them before the TLS
 * context or Impl goes away. The certificates for TLS come from the openssl command-line tool.
 */
#include "integration/net/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vobbin::testing {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Runs /usr/bin/openssl with the arguments; true on exit status 0.
bool runOpenssl(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> argv;
    static char program[] = "/usr/bin/openssl";
    argv.push_back(program);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // Returns only on failure. The child then leaves with 127, which the parent reports as false,
    // and _exit skips the exit handlers and stdio buffers copied from the parent.
    execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; only EINTR is retried, so the child is still reaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TestCertificates::TestCertificates() {
  char pattern[] = "/tmp/vobbin-tls-XXXXXX";
  // On failure dir_ stays empty and ok_ false, so the destructor has nothing to remove.
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  caFile_ = dir_ + "/ca.pem";
  certFile_ = dir_ + "/server.pem";
  keyFile_ = dir_ + "/server.key";
  std::string caKey = dir_ + "/ca.key", csr = dir_ + "/server.csr", ext = dir_ + "/ext.cnf";
  {
    // The inner scope closes the stream, so the file is flushed before openssl reads it below.
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  // The order is fixed: the CA key and certificate, then the server key and signing request, then
  // the CA's signature on that request. The first failure skips the rest and leaves ok_ false.
  ok_ = runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    caKey, "-out", caFile_, "-days", "2", "-subj", "/CN=Vobbin Test CA", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
        runOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    keyFile_, "-out", csr, "-subj", "/CN=127.0.0.1"}) &&
        runOpenssl({"x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey, "-CAcreateserial", "-out",
                    certFile_, "-days", "2", "-extfile", ext});
}

TestCertificates::~TestCertificates() {
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

bool Connection::respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return write(head) && write(body);
}

struct LoopbackServer::Impl {
  Handler handler;
  SSL_CTX* tls = nullptr;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;
  // Guards received and connections, and is the lock that pause() waits with. Don't hold it while
  // joining a connection thread, which may need it to finish.
  std::mutex mutex;
  std::condition_variable wake;
  std::list<std::thread> connections;
  std::vector<ReceivedRequest> received;

  // Borrows the socket and the TLS session; serve() owns both and releases them after the handler
  // returns.
  class Conn final : public Connection {
   public:
    Conn(Impl& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
    bool write(std::string_view bytes) override {
      // One call may take only part of the bytes, so the view shrinks until it is empty. Empty
      // input succeeds without a send. MSG_NOSIGNAL turns a closed plain connection into an error
      // return instead of a SIGPIPE that would end the test process.
      while (!bytes.empty()) {
        ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    bool pause(std::chrono::milliseconds duration) override {
      std::unique_lock lock(server_.mutex);
      // wait_for returns the predicate's value, true when stopping, hence the negation. The
      // predicate also covers spurious wakeups and a stop that came before the call.
      return !server_.wake.wait_for(lock, duration, [&] { return server_.stopping.load(); });
    }
    long read(char* buffer, size_t size) override {
      return ssl_ != nullptr ? SSL_read(ssl_, buffer, static_cast<int>(size)) : ::recv(fd_, buffer, size, 0);
    }

   private:
    Impl& server_;
    int fd_;
    SSL* ssl_;
  };

  void serve(int fd) {
    // Bounds each blocking receive and send to 5 s, the handshake's included, so a silent client
    // can't hold up the join in stop() through one endless call.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    // respond() sends head and body separately; without this the body could wait for the client to
    // acknowledge the head.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    if (tls != nullptr) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    Conn conn(*this, fd, ssl);
    std::optional<ReceivedRequest> request = readRequest(conn);
    if (request) {
      {
        // Recorded before the handler runs, so a test that has its response also finds the request
        // in requests(). The lock is released first, because the handler may call pause(), which
        // takes it.
        std::lock_guard lock(mutex);
        received.push_back(*request);
      }
      handler(conn, *request);
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  static std::optional<ReceivedRequest> readRequest(Conn& conn) {
    std::string data;
    char buffer[16384];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = conn.read(buffer, sizeof buffer);
      // End of stream, an error, a timeout or more than 1 MiB without a blank line gives up: the
      // connection closes with no answer and nothing is recorded.
      if (n <= 0 || data.size() > (1u << 20)) return std::nullopt;
      data.append(buffer, static_cast<size_t>(n));
    }
    ReceivedRequest request;
    std::string_view head(data.data(), headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the method is the first 3
    // characters and the target the 6 from position 4.
    size_t s1 = requestLine.find(' ');
    size_t s2 = requestLine.find(' ', s1 + 1);
    if (s1 == std::string_view::npos || s2 == std::string_view::npos) return std::nullopt;
    request.method = std::string(requestLine.substr(0, s1));
    request.target = std::string(requestLine.substr(s1 + 1, s2 - s1 - 1));
    size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      // After the last line this steps past the end of head, which ends the loop.
      pos = end + 2;
    }
    size_t length = 0;
    if (auto text = request.header("Content-Length")) length = std::strtoul(text->c_str(), nullptr, 10);
    // Reads don't stop at the blank line, so part of the body may already be here. With
    // Content-Length 10 and 4 bytes present, the loop reads on for the other 6; without the
    // header, length stays 0 and it doesn't run.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length) {
      ssize_t n = conn.read(buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<size_t>(n));
    }
    return request;
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      // The 50 ms limit lets the loop notice stopping when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      // Finished threads stay in the list until stop() joins them, which also keeps the captured
      // this valid.
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

LoopbackServer::LoopbackServer(Handler handler, const TestCertificates* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls != nullptr) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(impl_->tls, tls->certFile().c_str());
    SSL_CTX_use_PrivateKey_file(impl_->tls, tls->keyFile().c_str(), SSL_FILETYPE_PEM);
  }
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname then writes the chosen one back into addr.
  addr.sin_port = 0;
  ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(impl_->listenFd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread reads the handler, TLS context and socket without a lock.
  // Clients that connect earlier wait in the listen backlog.
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stop();
  // Only after stop(), as connection threads create their sessions from this context.
  if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
}

void LoopbackServer::stop() {
  // Only the first call does the work, so the destructor can follow an explicit stop() without
  // joining or closing twice.
  if (impl_->stopping.exchange(true)) return;
  impl_->wake.notify_all();
  // Joined before the swap, so no connection can be added afterwards, and before the close, so the
  // loop never polls a closed descriptor.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Moved out so that the joins run without the mutex; a thread still recording its request
    // needs it and would otherwise deadlock with us.
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listenFd);
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(impl_->tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Returns a copy taken under the lock, so the caller can inspect it while connections go on adding
// requests.
std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// The port is held only until the close, so nothing reserves it for the caller afterwards.
int unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: connects are refused
  return ntohs(addr.sin_port);
}

}  // namespace vobbin::testing
