// The chat settings record, its built-in constants and the deployment
// settings (cloud and gateway hosts).
#pragma once

#include <array>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace vobbin::platform {
class Bundle;
class ProcessInfo;
}  // namespace vobbin::platform

namespace vobbin::chat {

inline constexpr const char* kEvoLinkErrorDomain = "VobbinEvoLink";
inline constexpr int kInvalidBaseURLCode = 101;
inline constexpr int kInvalidModelCode = 102;
inline constexpr int kInvalidKeyCode = 103;
inline constexpr const char* kInvalidBaseURLText = "接口地址须使用 https://，且不能包含账号、密码、查询参数或片段。";
inline constexpr const char* kInvalidModelText = "模型名称格式不正确。";
inline constexpr const char* kInvalidKeyText = "API Key 格式不正确。";

// Where the cloud service and the gateway live. Built-in defaults, each
// replaceable by an Info.plist key or an environment variable (the variable
// wins); a replacement that is not an https URL of scheme, host and optional
// port is ignored.
//
//   value            Info.plist key             environment variable
//   cloudBaseURL     VobbinCloudBaseURL         VOBBIN_CLOUD_BASE_URL
//   defaultBaseURL   VobbinGatewayBaseURL       VOBBIN_GATEWAY_BASE_URL
//   fallbackBaseURL  VobbinGatewayFallbackURL   VOBBIN_GATEWAY_FALLBACK_URL
//   gatewayWebsite   VobbinGatewayWebsite       VOBBIN_GATEWAY_WEBSITE
struct EvoLinkDeployment {
  std::string cloudBaseURL = "https://cloud.vobbin.app";
  std::string defaultBaseURL = "https://direct.evolink.vobbin.app";
  std::string fallbackBaseURL = "https://evolink.vobbin.app";
  // Shown in the "balance too low" text.
  std::string gatewayWebsite = "https://evolink.vobbin.app";

  static EvoLinkDeployment builtIn() { return {}; }
  static EvoLinkDeployment resolve(const platform::Bundle& bundle, const platform::ProcessInfo& process);
  bool operator==(const EvoLinkDeployment&) const = default;
};

// An https URL of scheme and host (and port) without path, user, query or
// fragment, with one trailing "/" dropped; "" otherwise.
std::string normalizedServiceBaseURL(std::string_view text);

struct EvoLinkChatConfig {
  std::string baseURL;
  std::string model;
  bool thinkingDisabled = true;
  std::string systemPrompt;

  static constexpr const char* cloudAgreement = "vobbin-beta-2026-11-20-v1";
  static constexpr const char* defaultModel = "deepseek-v4.1-flash-1017";
  static constexpr const char* keychainService = "vobbin-evolink";
  static constexpr std::array<const char*, 3> allowedModels{"deepseek-v4.1-flash-1017", "deepseek-v4.1-flash",
                                                            "deepseek-v4-flash"};
  static const std::string defaultSystemPrompt;
  static const std::string legacyDefaultSystemPrompt;
  static const std::string legacyDefaultSystemPromptV2;

  // The settings in force when the file says nothing usable.
  static EvoLinkChatConfig defaults(const EvoLinkDeployment& deployment = EvoLinkDeployment::builtIn());
  // The five keys of chat-config.json.
  Json toDictionary() const;
  bool operator==(const EvoLinkChatConfig&) const = default;
};

// Validators of entered values (errors in kEvoLinkErrorDomain).
Result<std::string> normalizeBaseURL(std::string_view text,
                                     const std::string& defaultBaseURL = EvoLinkDeployment::builtIn().defaultBaseURL);
Result<std::string> normalizeModel(std::string_view text);
// The trimmed key, possibly "".
Result<std::string> validatedKey(std::string_view text);

}  // namespace vobbin::chat
