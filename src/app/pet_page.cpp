// The pet page's web view and its bridge.
#include "app/pet_page.h"

#include "app/any_page_messages.h"

namespace vobbin {

PetPage::PetPage(platform::Platform& platform, LazyServices& services, WebHosting& web)
    : platform_(platform), services_(services), web_(web) {}

void PetPage::connect(const Neighbours& neighbours) {
  neighbours_.emplace(neighbours);
  std::weak_ptr<PetPage> weak = weak_from_this();
  timers_ = std::make_shared<PageTimers>(platform_.dispatch().main(), [weak](const Json& reply) {
    if (auto self = weak.lock()) self->sendPet(reply);
  });
}

std::shared_ptr<platform::WebView> PetPage::makeView() {
  auto config = web_.configuration();
  config.drawsBackground = false;
  // The pet page stays blank after its content process dies, until the application restarts.
  bridge_ = web_.makePage(PageKind::Pet, std::move(config), Rect{0, 0, 340, 365}, messages(), [] {});
  return bridge_->view();
}

void PetPage::load() { web_.load(*bridge_->view(), pageResource(PageKind::Pet)); }

const std::shared_ptr<platform::WebView>& PetPage::view() const {
  static const std::shared_ptr<platform::WebView> kNone;
  return bridge_ ? bridge_->view() : kNone;
}

void PetPage::sendPet(const Json& payload) {
  if (bridge_) bridge_->post(payload);
}

}  // namespace vobbin
