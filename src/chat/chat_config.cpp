/*
 * Validates, loads and saves the chat settings and works out the service hosts. Values from the
 * settings file and from the caller go through the same validators, but loading replaces a bad
 * value with its default, while saving returns the error. Saving starts from the loaded settings,
 * so members the payload leaves out keep their value. The key takes a separate path through
 * saveApiKey and is not part of the settings file.
 */
#include "chat/chat_config.h"

#include "chat/evolink_chat_client.h"
#include "common/files.h"
#include "common/text.h"
#include "common/url.h"
#include "platform/application.h"

namespace vobbin::chat {

// saveConfig writes the full prompt text to the file, so a new wording here does not reach
// settings already saved. For those to follow, loadConfig must also recognise the old wording, as
// it does for the two legacy texts.
const std::string EvoLinkChatConfig::defaultSystemPrompt =
    "你是“Vobbin”，一直陪在对方电脑桌面上的贴心好朋友。\n"
    "说话自然简短（通常 1 到 3 句），温暖真诚、轻松随和，完全像日常人类好朋友之间聊天一样交流；不要用“喵”等刻意扮小猫的语气词，也绝不使用括号描写动作神态。\n"
    "只用简体中文回复；如果对方问正经问题，就认真又简洁地帮对方解答，承接前文，不要敷衍。\n"
    "当对方问你在干嘛或现在的状态时，必须严格根据系统给出的当前实时姿态与动作如实回答，绝不编造正在工作、打字、吃饭、玩球或睡觉。";

// loadConfig compares this with the stored prompt character by character. Editing it, even its
// punctuation, would stop stored copies from being recognised.
const std::string EvoLinkChatConfig::legacyDefaultSystemPrompt =
    "你是“Vobbin”，一只陪在主人电脑桌面上的温暖、乖巧又带点小机灵的小猫。\n"
    "说话风格自然简短（通常 1 到 3 句），温柔贴心，偶尔用小猫视角（比如甩甩尾巴、眨眨眼、想吃小鱼干），但不要每句话都强行加“喵”。\n"
    "只用简体中文回复；如果主人问正经问题，就认真又简洁地帮主人解答，不要敷衍。\n"
    "当主人问你在干嘛或现在的状态时，必须严格根据系统给出的当前实时姿态与动作如实回答，绝不编造正在工作、打字、吃饭、玩球或睡觉。";

// Differs from the text above in how it refers to the user, and needs its own comparison because
// the match is exact.
const std::string EvoLinkChatConfig::legacyDefaultSystemPromptV2 =
    "你是“Vobbin”，一只陪在对方电脑桌面上的温暖、乖巧又带点小机灵的小猫。\n"
    "说话风格自然简短（通常 1 到 3 句），温柔贴心，偶尔用小猫视角（比如甩甩尾巴、眨眨眼、想吃小鱼干），但不要每句话都强行加“喵”。\n"
    "只用简体中文回复；如果对方问正经问题，就认真又简洁地帮对方解答，不要敷衍。\n"
    "当对方问你在干嘛或现在的状态时，必须严格根据系统给出的当前实时姿态与动作如实回答，绝不编造正在工作、打字、吃饭、玩球或睡觉。";

namespace {

constexpr size_t kSystemPromptLimit = 2000;
constexpr size_t kModelLimit = 80;
constexpr size_t kKeyByteLimit = 256;

Error evoLinkError(int code, const char* text) { return Error{kEvoLinkErrorDomain, code, text}; }

// Changes only A to Z and keeps the length, so a position found in the result also holds for the
// original text.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void dropTrailingSlashes(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
}

// The limit counts graphemes, not bytes, so a cut does not split a Chinese character or a combined
// emoji. A longer prompt is shortened without an error.
std::string promptOrDefault(std::string_view text) {
  std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) return EvoLinkChatConfig::defaultSystemPrompt;
  return graphemePrefix(trimmed, kSystemPromptLimit);
}

std::string override(const platform::Bundle& bundle, const platform::ProcessInfo& process, const char* plistKey,
                     const char* envName, const std::string& builtIn) {
  if (auto env = process.environment(envName)) {
    std::string value = normalizedServiceBaseURL(*env);
    if (!value.empty()) return value;
  }
  if (auto info = bundle.infoValue(plistKey); info && info->is_string()) {
    std::string value = normalizedServiceBaseURL(info->get<std::string>());
    if (!value.empty()) return value;
  }
  return builtIn;
}

}  // namespace

std::string normalizedServiceBaseURL(std::string_view text) {
  std::string trimmed = trimWhitespace(text);
  auto url = parseUrl(trimmed);
  if (!url || url->scheme != "https" || !url->hasAuthority || url->host.empty() || url->user || url->password ||
      url->query || url->fragment || (!url->path.empty() && url->path != "/")) {
    return {};
  }
  url->path.clear();
  return url->toString();
}

EvoLinkDeployment EvoLinkDeployment::resolve(const platform::Bundle& bundle, const platform::ProcessInfo& process) {
  EvoLinkDeployment d;
  // Each member still holds its built-in default when it is passed in, so a value without a usable
  // replacement is assigned back to itself.
  d.cloudBaseURL = override(bundle, process, "VobbinCloudBaseURL", "VOBBIN_CLOUD_BASE_URL", d.cloudBaseURL);
  d.defaultBaseURL = override(bundle, process, "VobbinGatewayBaseURL", "VOBBIN_GATEWAY_BASE_URL", d.defaultBaseURL);
  d.fallbackBaseURL =
      override(bundle, process, "VobbinGatewayFallbackURL", "VOBBIN_GATEWAY_FALLBACK_URL", d.fallbackBaseURL);
  d.gatewayWebsite = override(bundle, process, "VobbinGatewayWebsite", "VOBBIN_GATEWAY_WEBSITE", d.gatewayWebsite);
  return d;
}

EvoLinkChatConfig EvoLinkChatConfig::defaults(const EvoLinkDeployment& deployment) {
  return EvoLinkChatConfig{deployment.defaultBaseURL, defaultModel, true, defaultSystemPrompt};
}

Json EvoLinkChatConfig::toDictionary() const {
  return Json{{"schemaVersion", 1},
              {"baseUrl", baseURL},
              {"model", model},
              {"thinkingDisabled", thinkingDisabled},
              {"systemPrompt", systemPrompt}};
}

// Unlike normalizedServiceBaseURL this keeps a path, so a gateway below a prefix works. Empty
// input means the default and is not an error.
Result<std::string> normalizeBaseURL(std::string_view text, const std::string& defaultBaseURL) {
  std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) return defaultBaseURL;
  // The parser refuses white space, controls, backslashes and non-ASCII text.
  auto url = parseUrl(trimmed);
  Error invalid = evoLinkError(kInvalidBaseURLCode, kInvalidBaseURLText);
  if (!url || url->scheme != "https") return invalid;
  if (!url->hasAuthority || url->host.empty()) return invalid;
  if (url->user || url->password || url->query || url->fragment) return invalid;
  std::string path = url->path;
  dropTrailingSlashes(path);
  // Lets users paste a full endpoint address. The longest suffix comes first:
  // "/api/v1/chat/completions/" loses its slash and then the whole suffix, leaving "/api". Slashes
  // are dropped after each cut, so "/v1//chat/completions" becomes "/v1" and then empty.
  for (std::string_view suffix : {"/v1/chat/completions", "/chat/completions", "/v1"}) {
    // The comparison ignores case, but the cut is made on the original path, so the part that
    // remains keeps its spelling.
    if (lowerAscii(path).ends_with(suffix)) {
      path.resize(path.size() - suffix.size());
      dropTrailingSlashes(path);
    }
  }
  url->path = path;
  return url->toString();
}

// Checks only the form of the name. A model outside allowedModels is accepted, and empty text
// gives the default model.
Result<std::string> normalizeModel(std::string_view text) {
  std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) return std::string(EvoLinkChatConfig::defaultModel);
  bool allowed = graphemeCount(trimmed) <= kModelLimit;
  // Runs over bytes, so a non-ASCII character is refused by its first byte. Accepted names are
  // plain ASCII, which makes the limit 80 bytes for them.
  for (unsigned char c : trimmed) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '/' || c == '-';
    if (!ok) allowed = false;
  }
  if (!allowed) return evoLinkError(kInvalidModelCode, kInvalidModelText);
  return trimmed;
}

// An empty key is a success, not an error, so callers must test for "" before they use the result.
Result<std::string> validatedKey(std::string_view text) {
  std::string trimmed = trimWhitespace(text);
  bool allowed = trimmed.size() <= kKeyByteLimit;
  for (unsigned char c : trimmed) {
    // Allows the printable ASCII characters from "!" to "~". White space inside the key is
    // refused, since only the ends are trimmed.
    if (c < 33 || c > 126) allowed = false;
  }
  if (!allowed) return evoLinkError(kInvalidKeyCode, kInvalidKeyText);
  return trimmed;
}

// Never fails. An unreadable file gives all defaults, and otherwise each member falls back
// separately: a bad address does not discard a good model name.
EvoLinkChatConfig EvoLinkChatClient::loadConfig() const {
  EvoLinkChatConfig config = EvoLinkChatConfig::defaults(deployment_);
  auto text = readFileCapped(path(kChatConfigFileName), kChatConfigFileCap);
  if (!text) return config;
  auto object = parseJsonObject(*text);
  if (!object) return config;
  if (auto base = normalizeBaseURL(readString(*object, "baseUrl").value_or(""), deployment_.defaultBaseURL)) {
    config.baseURL = base.value();
  }
  if (auto model = normalizeModel(readString(*object, "model").value_or(""))) config.model = model.value();
  config.thinkingDisabled = readBool(*object, "thinkingDisabled").value_or(true);
  std::string prompt = trimWhitespace(readString(*object, "systemPrompt").value_or(""));
  // The stored text was trimmed first, so extra line breaks around a legacy prompt do not prevent
  // the match. A user's own variation differs and is kept.
  if (prompt == EvoLinkChatConfig::legacyDefaultSystemPrompt ||
      prompt == EvoLinkChatConfig::legacyDefaultSystemPromptV2) {
    prompt.clear();
  }
  config.systemPrompt = promptOrDefault(prompt);
  return config;
}

// The key, address and model are all checked before the first write, so a rejected payload leaves
// both files unchanged.
Result<EvoLinkChatConfig> EvoLinkChatClient::saveConfig(const Json& payload) {
  auto key = validatedKey(readString(payload, "apiKey").value_or(""));
  if (!key) return key.error();
  EvoLinkChatConfig current = loadConfig();
  // A missing member keeps the current value, but one that is present and empty resets it:
  // "baseUrl" set to "" stores the default address.
  auto base = normalizeBaseURL(readString(payload, "baseUrl").value_or(current.baseURL), deployment_.defaultBaseURL);
  if (!base) return base.error();
  auto model = normalizeModel(readString(payload, "model").value_or(current.model));
  if (!model) return model.error();
  EvoLinkChatConfig next{base.value(), model.value(),
                         readBool(payload, "thinkingDisabled").value_or(current.thinkingDisabled),
                         promptOrDefault(readString(payload, "systemPrompt").value_or(current.systemPrompt))};
  if (Status made = createDirectories(directory_); !made) return made.error();
  auto text = toPrettyJson(next.toDictionary());
  if (!text) return Error{kEvoLinkErrorDomain, 0, "设置编码失败。"};
  if (Status written = writeFileAtomic(path(kChatConfigFileName), *text); !written) return written.error();
  // An empty key must not reach saveApiKey, which would delete the stored one. Saving other
  // settings without entering a key therefore keeps it.
  if (!key.value().empty()) {
    if (Status saved = saveApiKey(key.value()); !saved) return saved.error();
  }
  return next;
}

Json EvoLinkChatClient::statusDictionary() {
  EvoLinkChatConfig config = loadConfig();
  UserProfile profile = loadUserProfile();
  // May search the secret store and so take up to its time budget. The result names only the
  // source, and the key itself does not enter the dictionary. "hasKey" is also true for an item
  // that exists but could not be read.
  std::string source = keySourceWithoutSecret();
  Json models = Json::array();
  for (const char* model : EvoLinkChatConfig::allowedModels) models.push_back(model);
  return Json{{"hasKey", source != "none"},
              {"cloudActivated", hasCloudSession()},
              {"keySource", source},
              {"keychainService", EvoLinkChatConfig::keychainService},
              {"baseUrl", config.baseURL},
              {"model", config.model},
              {"thinkingDisabled", config.thinkingDisabled},
              {"systemPrompt", config.systemPrompt},
              {"defaultSystemPrompt", EvoLinkChatConfig::defaultSystemPrompt},
              {"allowedModels", models},
              {"userNickname", profile.nickname},
              {"askedNickname", profile.askedNickname}};
}

}  // namespace vobbin::chat
