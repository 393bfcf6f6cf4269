// The settings and chat pages of a launched host, with a ready pet page.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "unit/app/host_fixture.h"

namespace vobbin::test {

class PagesTest : public HostTest {
 protected:
  // Launches (in developer mode when asked), makes both pages and, unless
  // told otherwise, has the pet page report ready.
  void start(bool devMode = false, std::vector<std::string> args = {}, bool petReady = true);
  void fromSettings(const Json& body) { settings->postFromPage(body); }
  void fromChat(const Json& body) { chat->postFromPage(body); }
  // The pet page's status as it reports one.
  void petStatus(const Json& payload);

  // What reached a page, without what the window and visibility components
  // add on their own (chat state, history, ticks): the messages these
  // tests are about.
  std::vector<Json> own(platform::fake::FakeWebView& view, const std::string& channel) const;
  std::vector<std::string> ownTypes(platform::fake::FakeWebView& view, const std::string& channel) const;
  // The messages of one type.
  std::vector<Json> ofType(platform::fake::FakeWebView& view, const std::string& channel,
                           const std::string& type) const;
  void clearAll();

  platform::fake::FakeWebView* settings = nullptr;
  platform::fake::FakeWebView* chat = nullptr;
};

}  // namespace vobbin::test
