// The message the web-process extension sends to the UI process for each
// postMessage: handler name, whether the sending frame is the main frame,
// the frame's URI and the body as JSON text (nothing when not representable).
#pragma once

namespace vobbin::platform::gtk {

inline constexpr const char* kScriptMessageName = "vobbin.script-message";
inline constexpr const char* kScriptMessageFormat = "(sbmsms)";
// Initialisation data of the extension: the handler names to expose.
inline constexpr const char* kExtensionDataFormat = "as";
// A script the UI process has run in the page's main frame without waiting
// for its result (no answer comes back, which saves both processes a wake).
inline constexpr const char* kEvaluateMessageName = "vobbin.evaluate";
inline constexpr const char* kEvaluateMessageFormat = "(s)";

}  // namespace vobbin::platform::gtk
