// Web-process extension: gives every frame of the default script world
// window.webkit.messageHandlers.<name>.postMessage(body) for the handler names
// the UI process configured, and reports each message with the identity of
// the frame the function was made for (never anything the page passes in).
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <string>
#include <vector>

#include "platform/gtk/webext/protocol.h"

namespace {

using vobbin::platform::gtk::kEvaluateMessageFormat;
using vobbin::platform::gtk::kEvaluateMessageName;
using vobbin::platform::gtk::kExtensionDataFormat;
using vobbin::platform::gtk::kScriptMessageFormat;
using vobbin::platform::gtk::kScriptMessageName;

WebKitWebExtension* gExtension = nullptr;
std::vector<std::string> gHandlerNames;

// The sending frame, bound when its window object was made.
struct FrameBinding {
  guint64 pageId;
  std::string handlerName;
  bool isMainFrame;
  std::string frameUri;
  bool hasUri;
};

void postMessage(GPtrArray* arguments, gpointer data) {
  auto* binding = static_cast<FrameBinding*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(gExtension, binding->pageId);
  if (!page) return;
  char* json = nullptr;
  if (arguments && arguments->len > 0) {
    auto* body = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
    json = jsc_value_to_json(body, 0);
    // A value JSON cannot hold (a cycle, a BigInt) is sent as no body.
    if (JSCContext* context = jsc_value_get_context(body)) jsc_context_clear_exception(context);
  }
  GVariant* parameters = g_variant_new(kScriptMessageFormat, binding->handlerName.c_str(), binding->isMainFrame,
                                       binding->hasUri ? binding->frameUri.c_str() : nullptr, json);
  g_free(json);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kScriptMessageName, parameters), nullptr,
                                       nullptr, nullptr);
}

// The main frame's context in the default world, per page: where the host's
// scripts run (a new document replaces it before its own scripts run).
std::map<guint64, JSCContext*> gMainContexts;

void setMainContext(guint64 pageId, JSCContext* context) {
  auto& slot = gMainContexts[pageId];
  if (slot) g_object_unref(slot);
  slot = context ? JSC_CONTEXT(g_object_ref(context)) : nullptr;
}

void defineReadOnly(JSCValue* object, const char* name, JSCValue* value) {
  jsc_value_object_define_property_data(object, name, static_cast<JSCValuePropertyFlags>(0), value);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  bool isMainFrame = webkit_frame_is_main_frame(frame);
  if (isMainFrame) setMainContext(webkit_web_page_get_id(page), context);
  if (gHandlerNames.empty()) {
    g_object_unref(context);
    return;
  }
  const char* uri = webkit_frame_get_uri(frame);
  JSCValue* handlers = jsc_value_new_object(context, nullptr, nullptr);
  for (const auto& name : gHandlerNames) {
    auto* binding = new FrameBinding{webkit_web_page_get_id(page), name, isMainFrame, uri ? uri : "", uri != nullptr};
    JSCValue* function = jsc_value_new_function_variadic(
        context, "postMessage", G_CALLBACK(postMessage), binding,
        [](gpointer p) { delete static_cast<FrameBinding*>(p); }, G_TYPE_NONE);
    JSCValue* handler = jsc_value_new_object(context, nullptr, nullptr);
    defineReadOnly(handler, "postMessage", function);
    defineReadOnly(handlers, name.c_str(), handler);
    g_object_unref(handler);
    g_object_unref(function);
  }
  JSCValue* webkit = jsc_value_new_object(context, nullptr, nullptr);
  defineReadOnly(webkit, "messageHandlers", handlers);
  JSCValue* global = jsc_context_get_global_object(context);
  defineReadOnly(global, "webkit", webkit);
  // A window object seen twice keeps its first, read-only definition.
  jsc_context_clear_exception(context);
  g_object_unref(global);
  g_object_unref(webkit);
  g_object_unref(handlers);
  g_object_unref(context);
}

// The host's script for the page, run as the view's own evaluation would,
// without an answer: the host's posts ignore it, and an answer per post is
// work for both processes.
gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::string(name) != kEvaluateMessageName) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  auto it = gMainContexts.find(webkit_web_page_get_id(page));
  if (it == gMainContexts.end() || !it->second || !parameters ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kEvaluateMessageFormat))) {
    return TRUE;
  }
  const char* script = nullptr;
  g_variant_get(parameters, "(&s)", &script);
  if (JSCValue* result = jsc_context_evaluate(it->second, script, -1)) g_object_unref(result);
  jsc_context_clear_exception(it->second);
  return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(onUserMessage), nullptr);
  g_object_weak_ref(
      G_OBJECT(page), [](gpointer id, GObject*) { setMainContext(GPOINTER_TO_SIZE(id), nullptr); },
      GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* userData) {
  gExtension = extension;
  auto* data = const_cast<GVariant*>(userData);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE(kExtensionDataFormat))) {
    gsize count = 0;
    const gchar** names = g_variant_get_strv(data, &count);
    for (gsize i = 0; i < count; ++i) {
      if (names[i] && *names[i]) gHandlerNames.emplace_back(names[i]);
    }
    g_free(names);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
