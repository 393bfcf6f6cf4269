/*
 * Brings a launched host to a known starting point for page tests and filters what its pages
 * receive. start launches, attaches the settings and chat pages and then empties the message
 * records, so it must run before the other helpers, which use those page pointers.
 */
#include "unit/app/pages_fixture.h"

#include <algorithm>

namespace vobbin::test {

namespace {
bool addedByOthers(const std::string& type) {
  return type == "chatState" || type == "homeChatState" || type == "chatHistory" || type == "tick";
}
}  // namespace

void PagesTest::start(bool devMode, std::vector<std::string> args, bool petReady) {
  // Goes in before launch, and emplace keeps a value that a test has already set.
  if (devMode) platform.process.env.emplace("VOBBIN_DEV_MODE", "1");
  launch(std::move(args));
  settings = &attachPage(PageKind::Settings);
  chat = &attachPage(PageKind::Chat);
  if (petReady) pet().postFromPage(Json{{"type", "ready"}});
  // Drops the messages caused by launching, so a test sees just what its own actions send.
  clearAll();
}

void PagesTest::petStatus(const Json& payload) { pet().postFromPage(Json{{"type", "status"}, {"payload", payload}}); }

std::vector<Json> PagesTest::own(platform::fake::FakeWebView& view, const std::string& channel) const {
  auto messages = sent(view, channel);
  // A message without a type reads as "" and is kept.
  std::erase_if(messages, [](const Json& m) { return addedByOthers(m.value("type", "")); });
  return messages;
}

std::vector<std::string> PagesTest::ownTypes(platform::fake::FakeWebView& view, const std::string& channel) const {
  std::vector<std::string> types;
  for (const auto& m : own(view, channel)) types.push_back(m.value("type", ""));
  return types;
}

std::vector<Json> PagesTest::ofType(platform::fake::FakeWebView& view, const std::string& channel,
                                    const std::string& type) const {
  auto messages = sent(view, channel);
  std::erase_if(messages, [&](const Json& m) { return m.value("type", "") != type; });
  return messages;
}

void PagesTest::clearAll() {
  clearSent(pet());
  clearSent(*settings);
  clearSent(*chat);
}

}  // namespace vobbin::test
