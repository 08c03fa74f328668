// The update check and the site links: the routes read the backend's version
// record afresh on every call, compare it with this client's version and
// open download and site addresses in the user's browser.
#pragma once

#include <string>

#include "core/account/update.h"
#include "core/control/control.h"
#include "core/control/http.h"

namespace zv {

inline constexpr const char* kMsgNoVersion = "无法获取版本信息: ";
inline constexpr const char* kMsgNoLink = "无法获取链接: ";
inline constexpr const char* kMsgNoDownload = "暂无可用的下载地址";
inline constexpr const char* kMsgBadLink = "链接无效";
inline constexpr const char* kMsgNoBrowser = "无法打开浏览器: ";
inline constexpr const char* kMsgApplyRefused = "当前平台不支持 Windows 文件更新";

// The query of the version request: keys in alphabetical order, URL-encoded.
std::string versionQuery(const std::string& deviceID, const std::string& clientVersion, const std::string& dist);

// The version record, its version replaced by the macOS one.
Task<Result<serverVersion>> fetchServerVersion(control& c);

// Adds /v1/update/{check,download,status,apply} and /v1/open_site.
void addUpdateRoutes(Router& r, control& c);

}  // namespace zv
