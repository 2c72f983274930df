// The HTTPS client on libcurl: one easy handle per client, so that its connection cache
// keeps connections open between requests.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "marketdata/marketdata.h"

namespace perpsweep {
namespace {

constexpr const char* kUserAgent = "tarnwick/1.0";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the write callback needs to know about the transfer in progress.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  int64_t maxBody = 0;
  int64_t errorPrefix = -1;  // see GetOptions::errorBodyPrefix
  bool prefixDone = false;   // stopped on purpose after the error body prefix
  bool tooLarge = false;     // stopped on purpose at maxBody
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (t->errorPrefix >= 0) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!isSuccess(status)) {
      size_t room = static_cast<size_t>(t->errorPrefix) - t->body.size();
      size_t take = std::min(room, len);
      t->body.append(data, take);
      if (t->body.size() >= static_cast<size_t>(t->errorPrefix)) {
        t->prefixDone = true;
        return take == len ? len : 0;  // 0 ends the transfer: the rest is never read
      }
      return len;
    }
  }
  if (t->maxBody > 0) {
    size_t limit = static_cast<size_t>(t->maxBody);
    if (len > limit - t->body.size()) {
      t->tooLarge = true;
      return 0;  // ends the transfer
    }
    // Grow by doubling but never past the limit, so that the buffer stays within it.
    size_t need = t->body.size() + len;
    if (need > t->body.capacity())
      t->body.reserve(std::min(std::max(need, 2 * t->body.capacity()), limit));
  }
  t->body.append(data, len);
  return len;
}

// "8 MiB", "16 KiB" or "1000 bytes".
std::string sizeText(int64_t n) {
  if (n % (int64_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

struct HttpClient::Impl {
  HttpOptions options;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = std::move(options);
  impl_->handle = curl_easy_init();
  // curl's own "Accept: */*" is dropped, so that User-Agent is the only header beyond
  // Host and the offer of compression.
  impl_->headers = curl_slist_append(nullptr, "Accept:");
}

HttpClient::~HttpClient() {
  if (impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
  curl_slist_free_all(impl_->headers);
}

Result<HttpResponse> HttpClient::get(const std::string& url, const GetOptions& options) {
  CURL* h = impl_->handle;
  if (h == nullptr || impl_->headers == nullptr) {
    return Status::Error("GET " + url + ": cannot create an HTTP client");
  }
  // Every option is set afresh for each request; reset keeps the open connections.
  curl_easy_reset(h);
  Transfer t;
  t.handle = h;
  t.maxBody = options.maxBodyBytes;
  t.errorPrefix = options.errorBodyPrefix;

  // Plain http is allowed only as the scheme of the address itself (a loopback test
  // server); a redirect from https never leads to plain http.
  bool https = url.rfind("https://", 0) == 0;
  int64_t timeout = impl_->options.totalTimeoutMs;
  if (options.deadlineMs > 0 && (timeout <= 0 || options.deadlineMs < timeout)) {
    timeout = options.deadlineMs;
  }
  impl_->errorBuffer[0] = '\0';

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl_->headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!impl_->options.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, impl_->options.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout, 0)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errorBuffer);
  // No cookie engine is ever enabled: cookies are neither kept nor sent.

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK) {
    if (t.tooLarge) {
      return Status::Malformed("GET " + url + ": response body over " + sizeText(t.maxBody));
    }
    // An error body's prefix is used whatever ended its read.
    bool errorBody = options.errorBodyPrefix >= 0 && status != 0 && !isSuccess(status);
    if (!errorBody) {
      std::string why = impl_->errorBuffer[0] != '\0' ? impl_->errorBuffer : curl_easy_strerror(rc);
      return Status::Transport("GET " + url + ": " + why);
    }
  }
  return HttpResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace perpsweep
