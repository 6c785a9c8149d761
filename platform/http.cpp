#include "platform/http.h"

#include <curl/curl.h>

#include <mutex>

namespace vanto {
namespace {

constexpr const char* kAgent = "VANTO32";
constexpr const char* kAccept = "Accept: text/*, image/*, audio/*, video/*, application/*";
constexpr long kMaxRedirects = 10;
// Bytes libcurl receives at most at once: fewer, larger writes to the file.
constexpr long kReceiveBlock = 256 * 1024;
// How often the request loop looks at the stop flag while nothing happens.
constexpr int kStopCheckMs = 100;

CURL* Easy(void* p) { return static_cast<CURL*>(p); }
CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

}  // namespace

bool HttpGlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct HttpClient::Transfer {
  const BodySink* sink = nullptr;
  const std::atomic<bool>* stop = nullptr;
  CURL* easy = nullptr;
  bool have_size = false;
  uint64_t expected = 0;
  uint64_t bytes = 0;
  bool refused = false;
  bool stopped = false;
};

HttpClient::HttpClient(const HttpSettings& settings, const std::atomic<bool>& stop)
    : stop_(stop) {
  CURL* e = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (e == nullptr || m == nullptr) {
    if (e != nullptr) curl_easy_cleanup(e);
    if (m != nullptr) curl_multi_cleanup(m);
    return;
  }
  easy_ = e;
  multi_ = m;
  curl_slist* h = curl_slist_append(nullptr, kAccept);
  headers_ = h;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kAgent);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBlock);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, settings.stall_timeout_s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClient::OnWrite);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpClient::OnProgress);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, settings.ca_dir.c_str());
}

HttpClient::~HttpClient() {
  if (easy_ != nullptr) curl_easy_cleanup(Easy(easy_));
  if (multi_ != nullptr) curl_multi_cleanup(Multi(multi_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

size_t HttpClient::OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->stop->load()) {
    t->stopped = true;
    return 0;
  }
  if (!t->have_size) {
    t->have_size = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      t->expected = static_cast<uint64_t>(length);
  }
  if (!(*t->sink)(std::string_view(data, n), t->expected)) {
    t->refused = true;
    return 0;
  }
  t->bytes += n;
  return n;
}

int HttpClient::OnProgress(void* user, int64_t, int64_t, int64_t, int64_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->stop->load()) return 0;
  t->stopped = true;
  return 1;
}

HttpResult HttpClient::Get(const std::string& url, const BodySink& sink) {
  HttpResult r;
  if (!valid()) {
    r.error = "the HTTP client could not be set up";
    return r;
  }
  CURL* e = Easy(easy_);
  CURLM* m = Multi(multi_);
  Transfer t;
  t.sink = &sink;
  t.stop = &stop_;
  t.easy = e;
  error_[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    r.error = "the request could not be started";
    return r;
  }
  // The request runs here, in small waits, so that a stop is seen at once
  // even while the server sends nothing.
  CURLcode code = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (stop_.load()) {
      t.stopped = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(m, nullptr, 0, kStopCheckMs, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);
  r.status = status;
  r.bytes = t.bytes;
  r.stopped = t.stopped;
  r.sink_refused = t.refused;
  if (code == CURLE_OK) {
    r.ok = true;
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    r.error = "HTTP status " + std::to_string(status);
  } else if (error_[0] != '\0') {
    r.error = error_;
  } else {
    r.error = curl_easy_strerror(code);
  }
  if (!r.ok && status >= 400 && code != CURLE_HTTP_RETURNED_ERROR)
    r.error += " (HTTP status " + std::to_string(status) + ")";
  return r;
}

}  // namespace vanto
