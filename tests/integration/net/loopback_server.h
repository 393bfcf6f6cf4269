// A small threaded HTTP/1.1 server on 127.0.0.1 for the integration tests,
// plain or TLS (OpenSSL), with a throwaway CA made at test time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vobbin::testing {

// A CA and a server certificate for 127.0.0.1 and localhost, in a fresh
// temporary folder that is removed with the object.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  const std::string& caFile() const { return caFile_; }
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  std::string dir_, caFile_, certFile_, keyFile_;
  bool ok_ = false;
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// One accepted connection; the handler answers through it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool write(std::string_view bytes) = 0;
  // Reads what the client sends after the request (a tunnel's bytes); 0 at
  // its end, below 0 on an error or after 5 s of silence.
  virtual long read(char* buffer, size_t size) = 0;
  // Status line, the headers, Content-Length and "Connection: close", then the body.
  bool respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);
  // Sleeps, ending early when the server stops; false once it stops.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Connection& connection, const ReceivedRequest& request)>;

  // Plain HTTP when `tls` is null.
  explicit LoopbackServer(Handler handler, const TestCertificates* tls = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + path.
  std::string url(std::string_view path) const;
  std::vector<ReceivedRequest> requests() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A loopback port that nothing listens on.
int unusedLoopbackPort();

}  // namespace vobbin::testing
