/*
 * Runs a script file named on the command line inside the pet page, prints its result or error to
 * standard output, and then ends the app.
 */
#include "app/self_test.h"

#include <algorithm>

#include "app/pet_page.h"
#include "common/files.h"
#include "common/utf8.h"

namespace vobbin {

namespace {
constexpr double kSelfTestDelay = 1.0;
constexpr size_t kScriptCap = 16 << 20;
}  // namespace

void SelfTest::runSelfTestIfRequested() {
  if (testStarted_) return;
  const auto& args = platform_.processInfo().arguments();
  auto flag = std::find(args.begin(), args.end(), "--self-test");
  // The flag as the last argument has no path after it, so no test starts.
  if (flag == args.end() || flag + 1 == args.end()) return;
  testStarted_ = true;
  std::string path = *(flag + 1);
  // Both the delayed job and the script's callback hold only this weak pointer, so neither keeps
  // the object alive.
  std::weak_ptr<SelfTest> weak = weak_from_this();
  platform_.dispatch().main().postAfter(kSelfTestDelay, [weak, path] {
    auto self = weak.lock();
    if (!self) return;
    const auto& view = self->neighbours_->page.view();
    if (!view) return;
    auto script = readFileCapped(path, kScriptCap);
    if (!script || !isValidUtf8(*script)) return;
    view->callAsyncJavaScript(*script, [weak](platform::ScriptResult result) {
      auto self = weak.lock();
      if (!self) return;
      auto& app = self->platform_.application();
      // An error takes precedence over a value. A plain result such as a number prints nothing,
      // yet the app still terminates.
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
