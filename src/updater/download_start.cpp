// Starting a download: its guards, the part files, the installer endpoint
// that authorises it, and the two ways a download ends.
#include <cerrno>
#include <cstdio>

#include "common/files.h"
#include "common/text.h"
#include "common/url.h"
#include "updater/transfer.h"

namespace vobbin::updater {

// The guards run in a fixed order: an image that is already mounted is just opened again, a
// download or install in progress swallows the call, a missing offer turns the call into a check,
// and only then are token and addresses examined. Display fields are set here, while the io_
// fields are left to ioStart on the I/O queue.
void AppUpdater::startInstall(const std::optional<std::string>& tokenArgument) {
  if (mountedFallbackURL_ && status_ == "manual_fallback") {
    auto path = pathFromFileUrl(*mountedFallbackURL_);
    if (path && fileExists(*path)) {
      if (deps_.openURL) deps_.openURL(*mountedFallbackURL_);
      return;
    }
  }
  // busyDownload_ holds until finalizeCompletedPart or failDownload posts back. The two status
  // tests cover the later stages, when that flag is already false again.
  if (busyDownload_ || status_ == "verifying" || status_ == "installing") return;
  if (!latestInfo_) return check(tokenArgument, true);
  std::string token = trimWhitespace(tokenArgument.value_or(""));
  if (!deps_.devMode && token.empty()) return setError("请先激活内测邀请码后再下载更新。");

  // Works on a copy, because switchToFullFallbackOrThrow can replace latestInfo_ while queued work
  // still needs the offer it started with.
  const UpdateInfo info = *latestInfo_;
  // The path is appended directly to the base text, so one without a leading slash, including an
  // empty one, gives way to the default.
  std::string path = info.downloadPath.starts_with("/") ? info.downloadPath : kDefaultInstallerPath;
  std::string authText = cloudOrLocalBase() + path;
  std::optional<std::string> authURL;
  if (auto parsed = parseUrl(authText); parsed && parsed->hasAuthority && !parsed->host.empty()) authURL = authText;
  // A bad endpoint address is fatal only without a direct one. ioStart tests authURL again,
  // because the direct address may turn out not to be allowed.
  if (!info.directDownloadURL && !authURL) return setError("更新下载地址无效。");

  // This count only feeds the display. preparePartFile asks again on the I/O queue, and its answer
  // sets the offset the transfer really uses.
  int64_t resumable = existingResumableBytes(deps_.workingFolder, info);
  busyDownload_ = true;
  status_ = "downloading";
  downloadedBytes_ = resumable;
  totalBytes_ = info.size;
  progress_ = cappedPercent(resumable, info.size);
  errorMessage_.clear();
  if (resumable > 0) {
    message_ = "正在从已下载进度继续续传…";
  } else if (!info.directDownloadURL) {
    message_ = "正在获取更新包地址…";
  } else {
    message_ = "正在直连下载更新包…";
  }
  emitState();
  postToIo(weak_from_this(), ioQueue_, [info, token, authURL](AppUpdater* self) {
    if (self) self->ioStart(info, token, authURL);
  });
}

// Resets the state of the previous download, then takes the shortest way to the package: finish a
// part that is already whole, fetch from an allowed direct address, or ask the installer endpoint,
// counting from attempt 1.
void AppUpdater::ioStart(const UpdateInfo& info, const std::string& token, const std::optional<std::string>& authURL) {
  io_.activeInfo = info;
  io_.activeToken = token.empty() ? std::nullopt : std::optional<std::string>(token);
  io_.activeAuthURL = authURL;
  io_.consecutiveFailures = 0;
  io_.totalSegments = 0;
  io_.lastProgressEmit = 0;
  preparePartFile(info);
  // With a size of 1000 and 1000 bytes on disk nothing is left to request. A size of 0 is
  // excluded, since an offset of 0 would otherwise pass for a finished package.
  if (info.size > 0 && io_.currentOffset == info.size) return finalizeCompletedPart(*io_.activePartPath, info);
  if (info.directDownloadURL && isAllowedDownloadURL(*info.directDownloadURL)) {
    setResolvedDownloadURL(*info.directDownloadURL);
    return startRangeAttempt(*info.directDownloadURL);
  }
  if (!authURL) return failDownload("更新下载地址无效。");
  resolveDownloadURL(*authURL, token, info, 1);
}

// Sets the paths, expected total and offset that later steps read from io_. When nothing can be
// resumed, the old part and its metadata are both replaced, so that stale bytes are not paired
// with the new version, digest and size.
void AppUpdater::preparePartFile(const UpdateInfo& info) {
  Status folder = prepareWorkingFolder(deps_.workingFolder);
  PackagePaths paths = packagePaths(deps_.workingFolder, info.filename);
  io_.activePartPath = paths.part;
  io_.activeMetaPath = paths.meta;
  io_.expectedTotalBytes = info.size;
  int64_t resumable = folder.ok() ? existingResumableBytes(deps_.workingFolder, info) : 0;
  if (resumable == 0 && folder.ok()) {
    // Failures here surface when the part file is opened for writing.
    (void)removeFile(paths.part);
    (void)removeFile(paths.meta);
    (void)recreateEmptyFile(paths.part);
    (void)writePartMeta(paths.meta, PartMeta{info.latestVersion, info.sha256, info.size});
  }
  io_.currentOffset = resumable;
}

// Without `fresh` the file is opened at io_.currentOffset, so that field must be set first. The
// folder is tested at each opening, because it may have changed since it was prepared.
Result<PartFile> AppUpdater::openActivePart(bool fresh) {
  if (!io_.activePartPath) return Error{kPosixDomain, ENOENT, systemErrorText(ENOENT)};
  if (!isUsableWorkingFolder(deps_.workingFolder)) return Error{kPosixDomain, EACCES, systemErrorText(EACCES)};
  return fresh ? PartFile::create(*io_.activePartPath) : PartFile::openAt(*io_.activePartPath, io_.currentOffset);
}

// Gives the part its final name and passes it to verifyAndInstall on the main side. The metadata
// is removed only after the rename has succeeded, so a failed move does not separate a part from
// its metadata.
void AppUpdater::finalizeCompletedPart(const std::string& partPath, const UpdateInfo& info) {
  // A finished package is never resumed, and its digest is checked next:
  // it need not wait for the disk.
  io_.activeFile.close();
  io_.activeTransfer.reset();
  PackagePaths paths = packagePaths(deps_.workingFolder, info.filename);
  // An unusable folder or a failed removal of the old package skips the rename, and `moved` keeps
  // that first error for the message.
  Status moved = isUsableWorkingFolder(deps_.workingFolder) ? removeFile(paths.final)
                                                             : Error{kPosixDomain, EACCES, systemErrorText(EACCES)};
  if (moved.ok() && std::rename(partPath.c_str(), paths.final.c_str()) != 0) {
    moved = Error{kPosixDomain, errno, systemErrorText(errno)};
  }
  if (!moved.ok()) return failDownload("保存安装包失败：" + moved.error().description);
  (void)removeFile(paths.meta);
  // Copied before posting, so the main side never reads io_, which belongs to the I/O queue.
  int64_t n = io_.currentOffset;
  postMain([n, final = paths.final, info](AppUpdater& self) {
    self.busyDownload_ = false;
    self.downloadedBytes_ = n;
    if (n > 0) self.totalBytes_ = n;
    self.progress_ = 100;
    self.message_.clear();
    self.verifyAndInstall(final, info);
  });
}

// Ends a download from the I/O side: stops a waiting retry, drops the transfer, closes the part
// and publishes the error. The part file is not deleted, and the byte count stays on display.
void AppUpdater::failDownload(const std::string& text) {
  if (io_.pendingRetryWork) {
    io_.pendingRetryWork->cancelled = true;
    io_.pendingRetryWork.reset();
  }
  io_.activeTransfer.reset();
  closeActiveFileHandle();
  int64_t n = io_.currentOffset;
  int64_t total = io_.expectedTotalBytes;
  postMain([n, total, text](AppUpdater& self) {
    self.busyDownload_ = false;
    self.status_ = "error";
    self.downloadedBytes_ = n;
    self.progress_ = 0;
    if (total > 0) {
      self.totalBytes_ = total;
      self.progress_ = cappedPercent(n, total);
    }
    self.errorMessage_ = text;
    self.message_.clear();
    self.emitState();
  });
}

// Syncs first, unlike finalizeCompletedPart, because a part left behind by a failure may be
// resumed and its bytes should have reached the disk.
void AppUpdater::closeActiveFileHandle() { io_.activeFile.syncAndClose(); }

// The address is kept twice, once for each queue, so that neither side reads the other's field.
void AppUpdater::setResolvedDownloadURL(const std::string& url) {
  io_.resolvedDownloadURL = url;
  postMain([url](AppUpdater& self) { self.resolvedDownloadURL_ = url; });
}

// The installer endpoint answers with a redirect to the package, with the
// package itself, or with a refusal.
void AppUpdater::resolveDownloadURL(const std::string& authURL, const std::string& token, const UpdateInfo& info,
                                    int attempt) {
  net::HttpRequest request;
  request.url = authURL;
  request.timeout = settings_.installerRequestTimeout;
  if (!token.empty()) request.setHeader("Authorization", "Bearer " + token);
  request.setHeader("X-Vobbin-Version", currentVersion());
  auto t = std::make_shared<Transfer>();
  t->endpoint.emplace();
  t->endpoint->authURL = authURL;
  t->endpoint->token = token;
  t->endpoint->info = info;
  t->endpoint->attempt = attempt;
  // Set before the request starts, because the handlers ignore a transfer that is not the active
  // endpoint.
  io_.activeEndpoint = t;
  t->task = checkSession()->stream(request, handlersFor(t, true));
}

// Calls `decide` exactly once on each path: true lets the body come, false ends the exchange.
// Where the call is over, activeEndpoint is cleared before decide(false), so a completion that
// follows is ignored as stale.
void AppUpdater::onEndpointResponse(const std::shared_ptr<Transfer>& t, const net::HttpResponse& response,
                                    const net::ResponseDecision& decide) {
  if (t != io_.activeEndpoint || !t->endpoint) return decide(false);
  EndpointCall& call = *t->endpoint;
  call.status = response.status;
  int status = response.status;
  if (status == 301 || status == 302 || status == 307) {
    call.phase = EndpointCall::Phase::Done;
    io_.activeEndpoint.reset();
    decide(false);
    auto location = response.header("Location");
    // Location may be relative: "/pkg/a.zip" takes its host from authURL. The resolved address
    // must then pass the same rule as a direct one before it is requested.
    auto url = location ? resolveUrlReference(call.authURL, *location) : std::nullopt;
    if (!url || !isAllowedDownloadURL(*url)) return failDownload("更新包地址未通过安全校验，已中止下载。");
    setResolvedDownloadURL(*url);
    return startRangeAttempt(*url);
  }
  if (status < 100) {
    call.phase = EndpointCall::Phase::Done;
    io_.activeEndpoint.reset();
    decide(false);
    return failDownload("更新服务器响应异常，请重试或改用浏览器下载。");
  }
  // The body of a refusal is let through because it may carry the server's own error text, which
  // endpointRefused looks for.
  if (status != 200) {
    call.phase = EndpointCall::Phase::Refusal;
    return decide(true);
  }
  // The package itself: it streams into the part file, which it replaces;
  // without metadata such a part is never resumed.
  Status folder = prepareWorkingFolder(deps_.workingFolder);
  PackagePaths paths = packagePaths(deps_.workingFolder, call.info.filename);
  io_.activePartPath = paths.part;
  io_.activeMetaPath = paths.meta;
  io_.currentOffset = 0;
  (void)removeFile(paths.meta);
  auto file = folder.ok() ? openActivePart(true) : Result<PartFile>(folder.error());
  if (!file.ok()) {
    call.phase = EndpointCall::Phase::Done;
    io_.activeEndpoint.reset();
    decide(false);
    return failDownload("写入更新包失败：" + file.error().description);
  }
  call.phase = EndpointCall::Phase::Body;
  // The open file belongs to the call and not to io_.activeFile, so failDownload does not close
  // it; the data and completion handlers do.
  call.body = std::move(file.value());
  call.partPath = paths.part;
  decide(true);
}

void AppUpdater::onEndpointData(const std::shared_ptr<Transfer>& t, std::string bytes) {
  if (t != io_.activeEndpoint || !t->endpoint) return;
  EndpointCall& call = *t->endpoint;
  if (call.phase == EndpointCall::Phase::Refusal) {
    // A piece that would exceed the cap is dropped whole. With a cap of 10 and 8 bytes held, a
    // piece of 3 is dropped though a later one of 2 still fits; the flag therefore makes
    // onEndpointComplete discard the text.
    if (call.refusalBody.size() + bytes.size() > settings_.refusalBodyCap) {
      call.refusalTruncated = true;
    } else {
      call.refusalBody += bytes;
    }
    return;
  }
  if (call.phase != EndpointCall::Phase::Body) return;
  // The limit is tested before writing: with a size of 1000 and 900 written, 100 more bytes fit,
  // while 101 give EFBIG and none of them is stored. A size of 0 sets no limit.
  Status written = call.info.size > 0 && call.written + static_cast<int64_t>(bytes.size()) > call.info.size
                       ? Status(Error{kPosixDomain, EFBIG, systemErrorText(EFBIG)})
                       : call.body.append(bytes);
  if (!written.ok()) {
    call.phase = EndpointCall::Phase::Done;
    call.body.syncAndClose();
    // Cleared before cancel(), so that a completion caused by the cancelling finds no active call
    // and cannot report a second failure.
    io_.activeEndpoint.reset();
    t->cancel();
    return failDownload("写入更新包失败：" + written.error().description);
  }
  call.written += static_cast<int64_t>(bytes.size());
}

// Takes the call out of the transfer before acting on it, so a repeated completion does nothing.
// The phase reached so far decides whether this is a retry, a finished package or a refusal.
void AppUpdater::onEndpointComplete(const std::shared_ptr<Transfer>& t, const std::optional<net::TransportError>& error) {
  if (t != io_.activeEndpoint || !t->endpoint) return;
  io_.activeEndpoint.reset();
  EndpointCall call = std::move(*t->endpoint);
  t->endpoint.reset();
  switch (call.phase) {
    case EndpointCall::Phase::Waiting:
      // Still waiting means that no response ever arrived; when no error is given either, a bad
      // server response stands in for it.
      return endpointTransportFailure(call, error.value_or(net::TransportError::make(net::urlerror::kBadServerResponse)));
    case EndpointCall::Phase::Body:
      call.body.close();  // never resumed: a whole body without metadata
      if (error) return endpointTransportFailure(call, *error);
      if (call.written == 0) return endpointRefused(200, "");
      // The bytes received become both offset and total, and finalizeCompletedPart publishes that
      // count.
      io_.currentOffset = call.written;
      io_.expectedTotalBytes = call.written;
      return finalizeCompletedPart(call.partPath, call.info);
    case EndpointCall::Phase::Refusal:
      return endpointRefused(call.status, call.refusalTruncated ? std::string() : call.refusalBody);
    case EndpointCall::Phase::Done:
      return;
  }
}

// The pause grows with the attempt: one step after the first, two after the second. With a limit
// of 3, attempts 1 and 2 schedule another and the third ends the download.
void AppUpdater::endpointTransportFailure(const EndpointCall& call, const net::TransportError& error) {
  if (call.attempt >= kInstallerAttempts) {
    return failDownload("获取更新包地址失败（" + friendlyNetworkError(error) + "），可点「重试更新」或改用浏览器下载。");
  }
  int next = call.attempt + 1;
  postMain([next](AppUpdater& self) {
    self.message_ = "正在重试获取下载地址（第 " + std::to_string(next) + "/" + std::to_string(kInstallerAttempts) + " 次）…";
    self.emitState();
  });
  // Not a pending resume: ending the download does not cancel it.
  postIoAfter(call.attempt * settings_.installerRetryStep,
              [authURL = call.authURL, token = call.token, info = call.info, next](AppUpdater& self) {
                self.resolveDownloadURL(authURL, token, info, next);
              });
}

// Prefers the "error" text of a JSON object in the body; otherwise the message names the HTTP
// status.
void AppUpdater::endpointRefused(int status, const std::string& body) {
  auto object = parseAnswerObject(body);
  auto text = object ? readString(*object, "error") : std::nullopt;
  failDownload(text ? *text : "下载授权失败（HTTP " + std::to_string(status) + "），请稍后重试。");
}

}  // namespace vobbin::updater
