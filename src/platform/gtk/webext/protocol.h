// The message the web-process extension sends to the UI process for each
// postMessage: handler name, whether the sending frame is the main frame,
// the frame's URI and the body as JSON text (nothing when not representable).
#pragma once

namespace vobbin::platform::gtk {

inline constexpr const char* kScriptMessageName = "vobbin.script-message";
inline constexpr const char* kScriptMessageFormat = "(sbmsms)";
// A script for the main frame's page, run without a reply (the host's posts).
inline constexpr const char* kEvaluateMessageName = "vobbin.evaluate";
inline constexpr const char* kEvaluateMessageFormat = "(s)";
// Initialisation data of the extension: the handler names to expose.
inline constexpr const char* kExtensionDataFormat = "as";

}  // namespace vobbin::platform::gtk
