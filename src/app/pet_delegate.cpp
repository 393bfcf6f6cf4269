#include "app/pet_delegate.h"

namespace vobbin {

PetDelegate::PetDelegate(platform::Platform& platform, HostServices services)
    : platform_(platform),
      store_(platform.processInfo(), platform.bundle()),
      services_(platform, std::move(services), store_.directory()),
      web_(platform, services_),
      panel_(std::make_shared<PetPanel>(platform, services_)),
      page_(std::make_shared<PetPage>(platform, services_, web_)),
      visibility_(std::make_shared<Visibility>(platform, services_)),
      settings_(std::make_shared<SettingsWindow>(platform, services_, web_)),
      chat_(std::make_shared<ChatWindow>(platform, services_, web_)),
      roaming_(std::make_shared<PetRoaming>(platform, services_)),
      menus_(std::make_shared<HostMenus>(platform)),
      selfTest_(std::make_shared<SelfTest>(platform)),
      anyPage_(std::make_shared<AnyPageMessages>()) {
  // The components call each other both ways (hiding closes the chat window,
  // the chat window asks whether the pet is hidden), so each gets its
  // neighbours once all are made.
  panel_->connect({*page_, *visibility_, *roaming_, *chat_});
  page_->connect({store_, *panel_, *visibility_, *roaming_, *settings_, *chat_, *selfTest_, *anyPage_});
  visibility_->connect({*panel_, *page_, *settings_, *chat_, *roaming_});
  roaming_->connect({*panel_, *page_, *visibility_, *settings_, *menus_});
  selfTest_->connect({*page_});
  // The components die with the delegate, so the quit hooks may name it.
  settings_->connect({*anyPage_, *page_, *visibility_, *chat_, store_, [this] { quit(); }});
  chat_->connect({*anyPage_, *panel_, *page_, *visibility_, *settings_, store_});
  menus_->connect({*visibility_, *settings_, *chat_, *roaming_, [this] { quit(); }});
  anyPage_->connect({store_, *page_, *settings_, *chat_, *visibility_, [this] { quit(); }});
}

PetDelegate::~PetDelegate() = default;

bool PetDelegate::applicationShouldHandleReopen(bool) {
  settings_->showSettingsTab("home");
  return true;
}

bool PetDelegate::applicationShouldTerminateAfterLastWindowClosed() { return false; }

std::shared_ptr<PetDelegate> prepareApplication(platform::Platform& platform, HostServices services) {
  auto& application = platform.application();
  auto delegate = std::make_shared<PetDelegate>(platform, std::move(services));
  application.setDelegate(delegate.get());
  bool showDockIcon = true;
  if (isSelfTestLaunch(platform.processInfo())) {
    showDockIcon = false;
  } else if (auto value = platform.bundle().infoValue("VobbinShowDockIcon"); value && value->is_boolean()) {
    showDockIcon = value->get<bool>();
  }
  application.setActivationPolicy(showDockIcon ? platform::ActivationPolicy::Regular
                                               : platform::ActivationPolicy::Accessory);
  return delegate;
}

std::string instanceKey(const platform::Bundle& bundle, const std::string& dataDirectory) {
  return bundle.bundlePath() + '\n' + dataDirectory;
}

int runApplication(platform::Platform& platform, HostServices services) {
  auto delegate = prepareApplication(platform, std::move(services));
  // One companion per bundle and data directory: a later launch hands over
  // to the running one. Self-tests always run on their own.
  const std::string& directory = delegate->store().directory();
  if (!delegate->services().isSelfTestLaunch() &&
      !platform.application().claimInstance(instanceKey(platform.bundle(), directory), directory)) {
    platform.application().setDelegate(nullptr);
    return 0;
  }
  platform.application().run();
  platform.application().setDelegate(nullptr);
  return 0;
}

}  // namespace vobbin
