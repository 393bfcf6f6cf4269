#include "chat/evolink_chat_client.h"

#include <algorithm>
#include <memory>

#include <unicode/timezone.h>

#include "common/files.h"
#include "common/icu_text.h"
#include "common/timeutil.h"
#include "platform/application.h"
#include "platform/dispatch.h"

namespace vobbin::chat {

namespace {

bool hasSelfTestArgument(const platform::ProcessInfo& process) {
  const auto& args = process.arguments();
  return std::find(args.begin(), args.end(), "--self-test") != args.end();
}

// The session of the gateway and the cloud: an idle limit per request and a
// limit per task. A self-test run may trust the CA of its loopback service
// as well; certificates are still verified.
net::SessionConfig chatSessionConfig(const platform::ProcessInfo& process) {
  net::SessionConfig config;
  config.requestTimeout = 30;
  config.resourceTimeout = 45;
  if (hasSelfTestArgument(process)) {
    config.trustSelfTestCA([&process](const std::string& name) { return process.environment(name); });
  }
  return config;
}

}  // namespace

EvoLinkChatClient::EvoLinkChatClient(std::string directory, EvoLinkChatServices services)
    : directory_(std::move(directory)),
      mainQueue_(&services.mainQueue),
      process_(&services.process),
      bundle_(&services.bundle),
      secrets_(&services.secrets),
      wallClock_(services.wallClock ? std::move(services.wallClock) : std::function<double()>(systemWallSeconds)),
      monotonicClock_(services.monotonicClock ? std::move(services.monotonicClock)
                                              : std::function<double()>(systemUptimeSeconds)),
      timeZone_(std::move(services.timeZone)),
      deployment_(EvoLinkDeployment::resolve(services.bundle, services.process)),
      session_(services.sessionFactory(chatSessionConfig(services.process))) {}

EvoLinkChatClient::~EvoLinkChatClient() {
  // Open requests end now; their completions still reach the main queue.
  if (session_) session_->invalidateAndCancel();
}

std::string EvoLinkChatClient::path(const char* name) const { return joinPath(directory_, name); }

bool EvoLinkChatClient::isSelfTestRun() const { return hasSelfTestArgument(*process_); }

double EvoLinkChatClient::wallNow() const { return wallClock_(); }

double EvoLinkChatClient::monotonicNow() const { return monotonicClock_(); }

std::string EvoLinkChatClient::currentTimeZone() const {
  if (!timeZone_.empty()) return timeZone_;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  return toUtf8(zone->getID(id));
}

void EvoLinkChatClient::postResult(Completion completion, Json result) const {
  mainQueue_->post([completion = std::move(completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

}  // namespace vobbin::chat
