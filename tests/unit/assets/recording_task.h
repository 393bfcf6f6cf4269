// A URL-scheme task that records every call made on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/webview.h"

namespace vobbin::test {

// Stands in for the web view's side of a request: code that answers a task calls it, and a test
// then reads what arrived. The order of calls is kept as short words, so a test can compare the
// whole sequence, while body chunks are joined in order of arrival. Status, headers and error keep
// the latest value only.
class RecordingTask final : public platform::URLSchemeTask {
 public:
  RecordingTask(uint64_t id, std::string url) : id_(id), url_(std::move(url)) {}
  uint64_t taskId() const override { return id_; }
  std::string url() const override { return url_; }
  void didReceiveResponse(int statusCode, const std::map<std::string, std::string>& headers) override {
    calls.push_back("response");
    status = statusCode;
    this->headers = headers;
  }
  void didReceiveData(std::string bytes) override {
    calls.push_back("data");
    body += bytes;
  }
  void didFinish() override { calls.push_back("finish"); }
  void didFailWithError(int64_t code) override {
    calls.push_back("fail");
    error = code;
  }

  std::vector<std::string> calls;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  int64_t error = 0;

 private:
  uint64_t id_;
  std::string url_;
};

}  // namespace vobbin::test
