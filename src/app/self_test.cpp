// Self-test mode: run a script in the pet page once it is ready, print its
// result and quit.
#include <algorithm>

#include "app/pet_delegate.h"
#include "common/files.h"
#include "common/text.h"

namespace vobbin {

namespace {
constexpr double kSelfTestDelay = 1.0;
constexpr size_t kScriptCap = 16 << 20;
}  // namespace

void PetDelegate::runSelfTestIfRequested() {
  if (testStarted) return;
  const auto& args = platform_.processInfo().arguments();
  auto flag = std::find(args.begin(), args.end(), "--self-test");
  if (flag == args.end() || flag + 1 == args.end()) return;
  testStarted = true;
  std::string path = *(flag + 1);
  std::weak_ptr<PetDelegate> weak = weak_from_this();
  platform_.dispatch().main().postAfter(kSelfTestDelay, [weak, path] {
    auto self = weak.lock();
    if (!self || !self->browser) return;
    auto script = readFileCapped(path, kScriptCap);
    if (!script || !isValidUtf8(*script)) return;
    self->browser->callAsyncJavaScript(*script, [weak](platform::ScriptResult result) {
      auto self = weak.lock();
      if (!self) return;
      auto& app = self->platform_.application();
      if (result.error) {
        app.writeStandardOutput("SELF_TEST_ERROR: " + *result.error + "\n");
      } else if (result.value && (result.value->is_object() || result.value->is_array())) {
        if (auto text = toPrettyJson(*result.value)) app.writeStandardOutput(*text + "\n");
      }
      app.terminate();
    });
  });
}

}  // namespace vobbin
