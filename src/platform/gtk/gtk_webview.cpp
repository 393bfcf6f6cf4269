/*
 * Wraps a WebKitGTK web view that has its own ephemeral context, user scripts, custom URL scheme
 * and script-message channel. A request for the custom scheme becomes a task handed to the scheme
 * handler; the handler answers through the task, which passes the gathered response back to
 * WebKit. The view owns the state that lists unanswered tasks, while the scheme callback and the
 * tasks hold it weakly, so either may outlast the view. Page messages and navigation decisions
 * arrive as GTK signals and go on to the base class.
 */
#include "platform/gtk/gtk_webview.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "common/json.h"
#include "platform/gtk/webext/protocol.h"

namespace vobbin::platform::gtk {

namespace {

// Shared by all views, so a task id is unique in the process and can key a pending map.
std::atomic<uint64_t> nextTaskId{1};

GQuark urlErrorQuark() { return g_quark_from_static_string("vobbin-url-error-quark"); }

// NSURLErrorCancelled: the answer for a task nobody answered.
constexpr int64_t kCancelledCode = -999;

// Takes ownership of both arguments: the error is freed, or the value is unreferenced, before
// returning. With neither, the result stays empty.
ScriptResult scriptResult(JSCValue* value, GError* error) {
  ScriptResult result;
  if (error) {
    result.error = error->message ? error->message : "JavaScript error";
    g_error_free(error);
    return result;
  }
  if (!value) return result;
  // JavaScriptCore counts a function as an object, so functions are excluded here: {a: 1} and [1]
  // set the flag, while () => 1 does not.
  result.isObjectOrArray =
      jsc_value_is_array(value) || (jsc_value_is_object(value) && !jsc_value_is_function(value));
  // Null when the value has no JSON form, such as undefined; the result's value then keeps its
  // default.
  if (char* json = jsc_value_to_json(value, 0)) {
    result.value = parseJson(json);
    g_free(json);
  }
  // Serialising can throw inside the page's context, for instance on a cyclic object. The
  // exception is cleared so it does not linger there, and this must precede the unref because the
  // context is reached through the value.
  if (JSCContext* context = jsc_value_get_context(value)) jsc_context_clear_exception(context);
  g_object_unref(value);
  return result;
}

// Turns on a WebKit feature by name; one this WebKit lacks is left alone.
void enableFeature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      break;
    }
  }
  webkit_feature_list_unref(features);
}

// Carries the caller's callback through the C API's user data pointer. It is allocated when a call
// starts, and the matching finish function takes it back and frees it.
struct Completion {
  std::function<void(ScriptResult)> done;
};

void onEvaluated(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (completion->done) completion->done(scriptResult(value, error));
}

void onAsyncCalled(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (completion->done) completion->done(scriptResult(value, error));
}

}  // namespace

class GtkSchemeTask;

// Shared by the view and the scheme callback registered on its context.
struct GtkWebViewImpl::SchemeState {
  std::shared_ptr<URLSchemeHandler> handler;
  // Weak, so that a task lives only as long as something else, normally the handler, holds it.
  // Dropping the last reference runs the task's destructor, which answers the request with the
  // cancelled code.
  std::map<uint64_t, std::weak_ptr<GtkSchemeTask>> pending;
  void stopAll();
};

// One request of the custom scheme. The response is gathered and handed to
// WebKit in one piece when the task finishes.
class GtkSchemeTask final : public URLSchemeTask {
 public:
  GtkSchemeTask(WebKitURISchemeRequest* request, std::weak_ptr<GtkWebViewImpl::SchemeState> state)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        id_(nextTaskId.fetch_add(1)),
        url_(webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : ""),
        state_(std::move(state)) {}

  // A null request_ marks a task already answered or abandoned. All the answering methods test it
  // too, so whichever ending comes first wins and later calls do nothing.
  ~GtkSchemeTask() override {
    // A handler that let go of the task without answering: end the load
    // instead of leaving WebKit waiting.
    if (request_) finishError(kCancelledCode);
  }

  uint64_t taskId() const override { return id_; }
  std::string url() const override { return url_; }

  void didReceiveResponse(int statusCode, const std::map<std::string, std::string>& headers) override {
    if (!request_) return;
    status_ = statusCode;
    headers_ = headers;
  }

  void didReceiveData(std::string bytes) override {
    if (!request_) return;
    // The first chunk is moved in rather than copied, so a body sent in one piece reaches the
    // stream without duplication. Later chunks are appended in the order they arrive.
    if (body_.empty()) {
      body_ = std::move(bytes);
    } else {
      body_ += bytes;
    }
  }

  void didFinish() override {
    if (!request_) return;
    // The stream owns the body itself: no copy of the frame bytes.
    auto* body = new std::string(std::move(body_));
    gsize size = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, so the string is deleted only once the last
    // user of the stream's data lets go.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    // The status is 200 unless didReceiveResponse set another, so a handler that sends only data
    // still produces a successful response.
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status_), soup_status_get_phrase(status_));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string contentType;
    for (const auto& [name, value] : headers_) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) contentType = value;
    }
    if (!contentType.empty()) {
      // WebKit is given the bare media type: "text/html; charset=utf-8" is cut at the semicolon to
      // "text/html". Without a semicolon, find returns npos and the whole value is kept. The full
      // header still travels with the others below.
      std::string mime = contentType.substr(0, contentType.find(';'));
      mime.erase(std::remove(mime.begin(), mime.end(), ' '), mime.end());
      webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
    g_object_unref(stream);
    release();
  }

  void didFailWithError(int64_t code) override {
    if (!request_) return;
    finishError(code);
  }

  // WebKit no longer wants the answer.
  void abandon() { release(); }

 private:
  void finishError(int64_t code) {
    GError* error = g_error_new(urlErrorQuark(), static_cast<gint>(code), "URL loading error %lld",
                                static_cast<long long>(code));
    webkit_uri_scheme_request_finish_error(request_, error);
    g_error_free(error);
    release();
  }

  // The common end of each path: it gives up the request, drops any gathered body and takes the
  // task off the pending list. Erasing the entry cannot destroy the task, as the list holds only
  // weak pointers.
  void release() {
    if (!request_) return;
    g_object_unref(request_);
    request_ = nullptr;
    body_.clear();
    if (auto state = state_.lock()) state->pending.erase(id_);
  }

  WebKitURISchemeRequest* request_;
  uint64_t id_;
  std::string url_;
  std::weak_ptr<GtkWebViewImpl::SchemeState> state_;
  int status_ = 200;
  std::map<std::string, std::string> headers_;
  std::string body_;
};

void GtkWebViewImpl::SchemeState::stopAll() {
  // The list is moved out first because abandon() erases the task's entry from pending, which
  // would invalidate an iterator over that same map.
  auto tasks = std::move(pending);
  pending.clear();
  for (auto& [id, weak] : tasks) {
    if (auto task = weak.lock()) {
      // Abandoned before the handler hears of it, so anything the handler still sends from
      // stopTask, or later, is ignored.
      task->abandon();
      if (handler) handler->stopTask(*task);
    }
  }
}

namespace {

// Owned by the web context, which deletes it through the destroy callback given at registration.
// The weak pointer lets a request that arrives after the view is gone be refused instead of
// reaching freed state.
struct SchemeRegistration {
  std::weak_ptr<GtkWebViewImpl::SchemeState> state;
};

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* registration = static_cast<SchemeRegistration*>(data);
  auto state = registration->state.lock();
  if (!state || !state->handler) {
    GError* error = g_error_new(urlErrorQuark(), static_cast<gint>(kCancelledCode), "No handler");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto task = std::make_shared<GtkSchemeTask>(request, state);
  // Listed before the handler starts, since a handler may finish at once: release() then finds the
  // entry to erase. Listed afterwards, a finished task would leave a stale entry behind.
  state->pending[task->taskId()] = task;
  // A local reference keeps the handler alive through startTask even if the view is destroyed
  // meanwhile and resets its own.
  auto handler = state->handler;
  handler->startTask(std::move(task));
}

}  // namespace

GtkWebViewImpl::GtkWebViewImpl(const WebViewConfiguration& configuration, Rect frame,
                               const std::string& extensionsDirectory)
    : WebViewBase(configuration), frame_(frame), scheme_(std::make_shared<SchemeState>()) {
  context_ = webkit_web_context_new_ephemeral();
  if (!extensionsDirectory.empty()) {
    webkit_web_context_set_web_extensions_directory(context_, extensionsDirectory.c_str());
  }
  // The web-process extension receives the handler name as a string array, which is empty when no
  // name is configured.
  std::vector<const char*> names;
  if (!configuration.messageHandlerName.empty()) names.push_back(configuration.messageHandlerName.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new_strv(names.data(), static_cast<gssize>(names.size())));

  if (!configuration.customScheme.empty()) {
    scheme_->handler = configuration.schemeHandler;
    webkit_web_context_register_uri_scheme(
        context_, configuration.customScheme.c_str(), onSchemeRequest, new SchemeRegistration{scheme_},
        [](gpointer p) { delete static_cast<SchemeRegistration*>(p); });
    // Pages fetch from the scheme as well as load images from it.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context_),
                                                                configuration.customScheme.c_str());
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings,
                                                                configuration.javaScriptCanOpenWindowsAutomatically);
  webkit_settings_set_enable_developer_extras(settings, configuration.developerExtras);
  webkit_settings_set_allow_file_access_from_file_urls(settings, configuration.allowFileAccessFromFileURLs);
  // Composited rendering. The other path blends each repainted area over
  // the copy WebKit keeps of the view, so wherever a transparent page turns
  // transparent again (a hidden element, the next frame of the cat) the old
  // pixels stay: trails over the desktop.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // A transparent view is the pet, animating all day: composite only what
  // changed rather than the whole view on every frame.
  if (!configuration.drawsBackground) enableFeature(settings, "UseDamagingInformationForCompositing");

  contentManager_ = webkit_user_content_manager_new();
  if (!configuration.documentStartScript.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        configuration.documentStartScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_, script);
    webkit_user_script_unref(script);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       contentManager_, "settings", settings, nullptr));
  // A new widget's reference is floating; sinking it gives this object its own, so removing the
  // view from a container does not destroy it.
  g_object_ref_sink(view_);
  g_object_unref(settings);
  setDrawsBackground(configuration.drawsBackground);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(onUserMessage), this);
}

GtkWebViewImpl::~GtkWebViewImpl() {
  // Signals carry a raw pointer to this object, so they are cut off first, before the teardown
  // below can emit any.
  g_signal_handlers_disconnect_by_data(view_, this);
  // Must come before the handler is reset, or the handler would never be told that its tasks were
  // stopped.
  scheme_->stopAll();
  scheme_->handler.reset();
  if (GtkWidget* parent = gtk_widget_get_parent(widget())) gtk_container_remove(GTK_CONTAINER(parent), widget());
  webkit_web_view_stop_loading(view_);
  gtk_widget_destroy(widget());
  g_object_unref(view_);
  g_object_unref(contentManager_);
  g_object_unref(context_);
}

Rect GtkWebViewImpl::bounds() const {
  GtkWidget* w = widget();
  // Before the widget is realized it has no useful allocation, so the size requested at
  // construction is reported. The origin is zero either way.
  if (gtk_widget_get_realized(w)) {
    return Rect{0, 0, double(gtk_widget_get_allocated_width(w)), double(gtk_widget_get_allocated_height(w))};
  }
  return Rect{0, 0, frame_.size.width, frame_.size.height};
}

void GtkWebViewImpl::loadFileUrl(const std::string& fileUrl, const std::string&) {
  // WebKitGTK has no per-load read-access scope; the navigation policy keeps
  // the view inside the folder it was given.
  webkit_web_view_load_uri(view_, fileUrl.c_str());
}

void GtkWebViewImpl::evaluateJavaScript(const std::string& script) {
  // Through our web-process extension: the script runs in the main frame's
  // page, and nothing comes back (an evaluation of the view answers each one).
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(kEvaluateMessageName, g_variant_new(kEvaluateMessageFormat, script.c_str())),
      nullptr, nullptr, nullptr);
}

void GtkWebViewImpl::evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, onEvaluated, new Completion{std::move(completion)});
}

// The script is the body of an async function, so it uses "return" to give a result and may use
// "await"; the completion runs once the returned promise settles.
void GtkWebViewImpl::callAsyncJavaScript(const std::string& body, std::function<void(ScriptResult)> completion) {
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, onAsyncCalled,
                                                 new Completion{std::move(completion)});
}

void GtkWebViewImpl::setDrawsBackground(bool draws) {
  GdkRGBA color = draws ? GdkRGBA{1, 1, 1, 1} : GdkRGBA{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &color);
}

gboolean GtkWebViewImpl::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  // Response decisions, and all decisions when no policy is set, are left to WebKit's default. The
  // remaining types, navigations and new windows, both carry a navigation action, which the cast
  // below relies on.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !self->hasNavigationPolicy()) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationAction navigation;
  if (WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri && *uri) navigation.url = uri;
  }
  // WebKitGTK does not say which frame a navigation targets.
  navigation.mainFrame = true;
  // Holds the decision while the policy callback runs, so it is still valid when the verdict is
  // applied.
  g_object_ref(decision);
  if (self->allowsNavigation(navigation)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  g_object_unref(decision);
  return TRUE;
}

void GtkWebViewImpl::onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  // The requests belonged to the dead process, so they are dropped before the base class is told.
  // The handler stays set, and a later load can use the scheme again.
  self->scheme_->stopAll();
  self->contentProcessTerminated();
}

gboolean GtkWebViewImpl::onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, kScriptMessageName) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // A message with our name but the wrong shape is still reported as handled and dropped;
  // unpacking it with a mismatched format would be invalid.
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kScriptMessageFormat))) return TRUE;
  const char* handlerName = nullptr;
  gboolean isMainFrame = FALSE;
  const char* frameUrl = nullptr;
  const char* body = nullptr;
  // The "&" strings are borrowed from the message's parameters and must not be freed; the "m" ones
  // come back null when absent. This pattern has to describe the same type as
  // kScriptMessageFormat, so change both together.
  g_variant_get(parameters, "(&sbm&sm&s)", &handlerName, &isMainFrame, &frameUrl, &body);
  ScriptMessage scriptMessage;
  scriptMessage.handlerName = handlerName ? handlerName : "";
  scriptMessage.isMainFrame = isMainFrame;
  if (frameUrl) scriptMessage.frameUrl = frameUrl;
  if (body) scriptMessage.body = parsePageMessage(body);
  self->deliverScriptMessage(std::move(scriptMessage));
  return TRUE;
}

}  // namespace vobbin::platform::gtk
