// Which package URLs the updater may fetch, and reading a URL reference
// against the URL it came with.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vobbin::updater {

// Immutable, so redirect hooks may ask it on the session's worker thread.
class DownloadHostRule {
 public:
  // `loopbackAllowed`: developer mode or a self-test run.
  DownloadHostRule(std::set<std::string> allowedHosts, bool loopbackAllowed)
      : hosts_(std::move(allowedHosts)), loopbackAllowed_(loopbackAllowed) {}

  // https to a listed host; http or https to 127.0.0.1 or localhost (any
  // port) only when loopback is allowed. Scheme and host compare in lower case.
  bool allows(std::string_view url) const;
  bool loopbackAllowed() const { return loopbackAllowed_; }

 private:
  std::set<std::string> hosts_;
  bool loopbackAllowed_;
};

bool isLoopbackHost(std::string_view host);

// `reference` read relative to the absolute URL `base` and made absolute
// (relative paths, "/path", "//host/path", "?query" and absolute URLs; dot
// segments removed). nullopt when either does not parse.
std::optional<std::string> resolveUrlReference(std::string_view base, std::string_view reference);

// Query value escaping: every byte outside the unreserved set.
std::string percentEncodeQueryValue(std::string_view value);

}  // namespace vobbin::updater
