// The package bytes, one range request at a time: each request resumes at
// the first missing byte, an answer that does not fit the part file starts
// it again from byte 0, and an interrupted request is resumed after a short
// delay until the failure budget is spent.
#include <charconv>

#include "common/text.h"
#include "common/url.h"
#include "updater/transfer.h"

namespace vobbin::updater {

namespace {

// Splits at the first `separator`, dropping empty pieces; nullopt unless two remain.
std::optional<std::pair<std::string_view, std::string_view>> splitPair(std::string_view text, char separator) {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view first = text.substr(0, at);
  std::string_view second = text.substr(at + 1);
  if (first.empty() || second.empty()) return std::nullopt;
  return std::pair{first, second};
}

std::string megabytes(int64_t bytes) {
  char buffer[32];
  // to_chars ignores the locale and writes no terminator, so the string is built up to `end`. For
  // example, 1572864 bytes give "1.5".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bytes) / 1048576.0,
                                    std::chars_format::fixed, 1);
  return error == std::errc() ? std::string(buffer, end) : "0.0";
}

bool isReauthorisationStatus(const std::optional<int>& status) {
  return status && (*status == 401 || *status == 403 || *status == 410);
}

}  // namespace

std::optional<ContentRange> AppUpdater::parseContentRange(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string text = trimWhitespace(*header);
  if (text.size() < 6 || toLowerRoot(text.substr(0, 6)) != "bytes ") return std::nullopt;
  auto pieces = splitPair(std::string_view(text).substr(6), '/');
  if (!pieces) return std::nullopt;
  auto bounds = splitPair(pieces->first, '-');
  if (!bounds) return std::nullopt;
  auto start = parseDecimalInt64(bounds->first);
  if (!start) return std::nullopt;
  ContentRange range{*start, std::nullopt};
  if (pieces->second != "*") range.total = parseDecimalInt64(pieces->second);
  return range;
}

net::RedirectHook AppUpdater::downloadRedirectHook() const {
  auto rule = hostRule_;
  int maxHops = settings_.maxDownloadRedirects;
  double timeout = settings_.downloadRequestTimeout;
  // Shared so that copies of the hook count together; each call of downloadRedirectHook begins a
  // new count.
  auto hops = std::make_shared<int>(0);
  // Followed only to allowed hosts, never from https to http, and never with credentials.
  return [rule, maxHops, timeout, hops](const net::HttpResponse& redirect,
                                        const net::HttpRequest& proposed) -> std::optional<net::HttpRequest> {
    // The count rises before the comparison, so with a limit of 3 the fourth redirect is refused.
    if (++*hops > maxHops || !rule->allows(proposed.url)) return std::nullopt;
    auto from = parseUrl(redirect.url);
    auto to = parseUrl(proposed.url);
    if (!from || !to || (from->scheme == "https" && to->scheme != "https")) return std::nullopt;
    net::HttpRequest next = proposed;
    next.removeHeader("Authorization");
    next.timeout = timeout;
    return next;
  };
}

// Sends one request for everything from currentOffset on. Only the state of a single request is
// reset here; consecutiveFailures and totalSegments carry over, since they limit the whole
// download.
void AppUpdater::startRangeAttempt(const std::string& url) {
  closeActiveFileHandle();
  io_.lastHttpErrorCode.reset();
  io_.lastWriteError.reset();
  io_.handled416Retry = false;
  // The baseline from which onRangeData and onRangeComplete measure what this request added.
  io_.attemptStartOffset = io_.currentOffset;
  net::HttpRequest request;
  request.url = url;
  request.timeout = settings_.downloadRequestTimeout;
  // At offset 600 this asks for "bytes=600-". At 0 no range is sent.
  if (io_.currentOffset > 0) request.setHeader("Range", "bytes=" + std::to_string(io_.currentOffset) + "-");
  auto t = std::make_shared<Transfer>();
  // Set before the request starts, because the handlers drop whatever comes from a transfer other
  // than the active one.
  io_.activeTransfer = t;
  bool firstTry = io_.consecutiveFailures == 0;
  bool resuming = io_.currentOffset > 0;
  postMain([firstTry, resuming](AppUpdater& self) {
    // During automatic resumes the retry message stays.
    if (firstTry) self.message_ = resuming ? "正在断点续传安装包…" : "";
    self.emitState();
  });
  t->task = downloadSession()->stream(request, handlersFor(t, false));
}

void AppUpdater::restartPartFile() {
  // The offset returns to 0 even when the folder is no longer usable and the file is left alone,
  // so the next request asks for the whole package.
  io_.currentOffset = 0;
  if (io_.activePartPath && isUsableWorkingFolder(deps_.workingFolder)) (void)recreateEmptyFile(*io_.activePartPath);
}

// Calls `decide` once on each path. The reason for a refusal is stored in io_ beforehand, because
// onRangeComplete reads it to choose between restart, retry and failure.
void AppUpdater::onRangeResponse(const std::shared_ptr<Transfer>& t, const net::HttpResponse& response,
                                 const net::ResponseDecision& decide) {
  if (t != io_.activeTransfer || !io_.activePartPath) return decide(false);
  int status = response.status;
  if (status == 206) {
    auto range = parseContentRange(response.header("Content-Range"));
    // Bytes are written at currentOffset, so an answer starting at 500 when 600 was asked for
    // would corrupt the part.
    if (!range || range->start != io_.currentOffset) {
      // Despite its name, the flag also covers a 206 that does not fit; restartStatus keeps the
      // real status for the final message.
      io_.handled416Retry = true;
      io_.restartStatus = status;
      restartPartFile();
      return decide(false);
    }
    if (range->total && *range->total > 0) io_.expectedTotalBytes = *range->total;
  } else if (status == 200) {
    // The server ignored the range: the part file starts again from byte 0.
    io_.currentOffset = 0;
    // The baseline must move as well. If it stayed at 600000, 500000 new bytes would count as
    // -100000 and the request as a failure.
    io_.attemptStartOffset = 0;
    if (response.expectedContentLength >= 1) io_.expectedTotalBytes = response.expectedContentLength;
  } else if (status == 416) {
    io_.handled416Retry = true;
    io_.restartStatus = status;
    // A 416 at exactly the known size means nothing is left to fetch, so the offset is kept and
    // onRangeComplete finalizes the part.
    bool complete = io_.activeInfo && io_.activeInfo->size > 0 && io_.currentOffset == io_.activeInfo->size;
    if (!complete) restartPartFile();
    return decide(false);
  } else {
    io_.lastHttpErrorCode = status >= 100 ? status : 0;
    return decide(false);
  }
  // Opened only once the answer fits, and before decide(true), since onRangeData drops bytes while
  // no file is open.
  auto file = openActivePart(status == 200);
  if (!file.ok()) {
    io_.lastWriteError = file.error().description;
    return decide(false);
  }
  io_.activeFile = std::move(file.value());
  decide(true);
}

void AppUpdater::onRangeData(const std::shared_ptr<Transfer>& t, std::string bytes) {
  if (t != io_.activeTransfer || !io_.activeFile.isOpen()) return;
  if (Status written = io_.activeFile.append(bytes); !written.ok()) {
    io_.lastWriteError = written.error().description;
    // Nothing more is written after a failed write: the file keeps its bytes in order.
    closeActiveFileHandle();
    t->cancel();
    return;
  }
  // Advances only after the whole chunk was written, so a failed append is not counted.
  io_.currentOffset += static_cast<int64_t>(bytes.size());
  // The total reported by the server wins over the size in the update info. 0 means neither is
  // known, and the percentage then stays 0.
  int64_t total = io_.expectedTotalBytes > 0 ? io_.expectedTotalBytes
                  : io_.activeInfo && io_.activeInfo->size > 0 ? io_.activeInfo->size
                                                                : 0;
  double percent = total > 0 ? cappedPercent(io_.currentOffset, total) : 0;
  double now = uptime();
  // Updates are limited to one per interval, except at the cap, where each chunk is reported.
  if (now - io_.lastProgressEmit < settings_.progressInterval && percent < kProgressCap) return;
  io_.lastProgressEmit = now;
  int64_t n = io_.currentOffset;
  int64_t moved = io_.currentOffset - io_.attemptStartOffset;
  postMain([n, total, percent, moved](AppUpdater& self) {
    self.downloadedBytes_ = n;
    if (total > 0) self.totalBytes_ = total;
    self.progress_ = percent;
    if (moved >= kMessageClearBytes) self.message_.clear();
    self.emitState();
  });
}

void AppUpdater::onRangeComplete(const std::shared_ptr<Transfer>& t, const std::optional<net::TransportError>& error) {
  if (!io_.activeTransfer || t != io_.activeTransfer) return;
  // Cleared first, so later callbacks of the same transfer no longer match and are ignored.
  io_.activeTransfer.reset();
  // The part file is flushed when it stays for a resume (failDownload, the
  // next request); a finished one is only closed.
  if (!io_.activeInfo || !io_.activePartPath) return failDownload("更新任务状态异常，请重试。");
  // Checked before the network outcome: the cancelled transfer would otherwise pass for a network
  // failure and be retried against a disk that refuses writes.
  if (io_.lastWriteError) return failDownload("写入本地临时包失败：" + *io_.lastWriteError);
  const UpdateInfo info = *io_.activeInfo;
  if (io_.handled416Retry) {
    io_.handled416Retry = false;
    if (info.size > 0 && info.size == io_.currentOffset) return finalizeCompletedPart(*io_.activePartPath, info);
    // An immediate restart still counts as an ended request, so an answer
    // that never fits ends the download.
    io_.totalSegments += 1;
    if (io_.resolvedDownloadURL && io_.totalSegments < kSegmentLimit) {
      return startRangeAttempt(*io_.resolvedDownloadURL);
    }
    return giveUp("HTTP " + std::to_string(io_.restartStatus));
  }

  int64_t total = io_.expectedTotalBytes > 0 ? io_.expectedTotalBytes : info.size;
  bool endedEarly = false;
  if (!error && !io_.lastHttpErrorCode) {
    // With no known total, a clean end counts as complete. With a total of 1000, a clean end at
    // 900 is treated as an interruption and resumed.
    if (total <= 0 || io_.currentOffset >= total) return finalizeCompletedPart(*io_.activePartPath, info);
    endedEarly = true;
  }

  bool progressed = io_.currentOffset - io_.attemptStartOffset >= kProgressThreshold;
  bool resume = true;
  if (progressed) {
    io_.consecutiveFailures = 0;
  } else {
    io_.consecutiveFailures += 1;
    // The sixth failure in a row still resumes (6 < 7) and the seventh gives up, so the message
    // below counts up to 6/6.
    resume = io_.consecutiveFailures < kConsecutiveFailureLimit;
  }
  // Requests that made progress are counted too, so a connection that keeps dropping cannot resume
  // forever: the end of the 31st request is final.
  io_.totalSegments += 1;
  resume = resume && io_.totalSegments < kSegmentLimit && io_.resolvedDownloadURL;
  if (!resume) {
    // When both a status and a transport error are set, the status is shown.
    std::string reason = io_.lastHttpErrorCode ? "HTTP " + std::to_string(*io_.lastHttpErrorCode)
                         : endedEarly          ? "传输提前中断"
                         : error               ? friendlyNetworkError(*error)
                                               : "网络连接异常";
    return giveUp(reason);
  }

  closeActiveFileHandle();
  // The wait grows with the failures in a row up to the cap: with a step of 2 and a cap of 10,
  // say, the third waits 6 and the sixth 10.
  double delay = progressed ? settings_.progressResumeDelay
                            : std::min(io_.consecutiveFailures * settings_.failureDelayStep, settings_.failureDelayCap);
  int64_t n = io_.currentOffset;
  int k = std::max(io_.consecutiveFailures, 1);
  postMain([n, total, progressed, k](AppUpdater& self) {
    self.downloadedBytes_ = n;
    if (total >= 1) {
      self.totalBytes_ = total;
      if (n >= 1) self.progress_ = cappedPercent(n, total);
    }
    self.message_ = progressed ? "连接抖动，正在自动断点续传…"
                               : "网络波动，正在自动断点续传（第 " + std::to_string(k) + "/" +
                                     std::to_string(kConsecutiveFailureLimit - 1) + " 次）…";
    self.emitState();
  });
  // Shared between io_ and the delayed closure: setting `cancelled` during the wait turns the
  // retry into nothing.
  auto work = std::make_shared<RetryWork>();
  io_.pendingRetryWork = work;
  postIoAfter(delay, [work, info, url = *io_.resolvedDownloadURL](AppUpdater& self) {
    if (work->cancelled) return;
    self.io_.pendingRetryWork.reset();
    // lastHttpErrorCode still belongs to the ended request, as startRangeAttempt resets it only
    // later. After 401, 403 or 410 the download address is resolved again with the token instead
    // of being reused.
    if (isReauthorisationStatus(self.io_.lastHttpErrorCode) && self.io_.activeAuthURL && self.io_.activeToken) {
      return self.resolveDownloadURL(*self.io_.activeAuthURL, *self.io_.activeToken, info, 1);
    }
    self.startRangeAttempt(url);
  });
}

void AppUpdater::giveUp(const std::string& reason) {
  std::string tail = io_.currentOffset > 0
                         ? "已保留 " + megabytes(io_.currentOffset) + " MB，点「重试更新」可断点续传或改用浏览器下载。"
                         : std::string("请点「重试更新」或改用浏览器下载。");
  failDownload("下载中断（" + reason + "），" + tail);
}

}  // namespace vobbin::updater
