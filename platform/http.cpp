/*
 * Fetches an HTTP or HTTPS URL with libcurl, which is loaded with dlopen on first use and kept as
 * one process-wide table of function pointers. Loaded() fills that table once and runs
 * curl_global_init; HttpGlobalInit and HttpLibraryError report the outcome, and every HttpClient
 * call goes through the table. An HttpClient owns one easy handle, configured in its constructor,
 * and one multi handle. Get attaches the easy handle to the multi handle, drives it in short polls
 * so a set stop flag ends the request, and collects results in a per-request Transfer that the
 * write and progress callbacks fill. Each received block goes to the caller's sink together with
 * the Content-Length when it is known.
 */
#include "platform/http.h"

// libcurl is loaded when the first web fetch needs it, so that the many
// runs that never fetch a page do not map it and the libraries it pulls in.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace vanto {
namespace {

constexpr const char* kAgent = "VANTO32";
constexpr const char* kAccept = "Accept: text/*, image/*, audio/*, video/*, application/*";
// Redirects followed in one request before libcurl ends it with an error.
constexpr long kMaxRedirects = 10;
// Bytes libcurl receives at most at once: fewer, larger writes to the file.
constexpr long kReceiveBlock = 256 * 1024;
// How often the request loop looks at the stop flag while nothing happens.
constexpr int kStopCheckMs = 100;

// The class passes its handles around as untyped pointers; these cast them back to libcurl's
// types.
CURL* Easy(void* p) { return static_cast<CURL*>(p); }
CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

// Each member has the exact type of the libcurl function it stands for, taken with decltype from
// the header, so calls through it are checked against the header's declarations.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The library as it was loaded, once for the process: its functions, and
// why it cannot be used (empty when it can).
struct LoadedCurl {
  CurlApi api;
  std::string error;
};

// Looks up every function the client uses; false with `error` set when
// the library or one of them is missing.
bool LoadCurl(CurlApi& lib, std::string& load_error) {
  // RTLD_NOW resolves the library's symbols at load, so a broken library fails here rather than at
  // a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    load_error = e != nullptr ? e : "libcurl.so.4 cannot be loaded";
    return false;
  }
  bool all = true;
  // Every name is looked up even after one is missing, so load_error names the last function that
  // was not found.
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
    if (fn == nullptr) {
      load_error = std::string("libcurl.so.4 has no ") + name;
      all = false;
    }
  };
  find(lib.global_init, "curl_global_init");
  find(lib.easy_init, "curl_easy_init");
  find(lib.easy_cleanup, "curl_easy_cleanup");
  find(lib.easy_setopt, "curl_easy_setopt");
  find(lib.easy_getinfo, "curl_easy_getinfo");
  find(lib.easy_strerror, "curl_easy_strerror");
  find(lib.multi_init, "curl_multi_init");
  find(lib.multi_cleanup, "curl_multi_cleanup");
  find(lib.multi_add_handle, "curl_multi_add_handle");
  find(lib.multi_remove_handle, "curl_multi_remove_handle");
  find(lib.multi_perform, "curl_multi_perform");
  find(lib.multi_poll, "curl_multi_poll");
  find(lib.multi_info_read, "curl_multi_info_read");
  find(lib.slist_append, "curl_slist_append");
  find(lib.slist_free_all, "curl_slist_free_all");
  return all;
}

const LoadedCurl& Loaded() {
  // A function-local static, built once on the first call even when several threads call at once;
  // a failure is kept and reported the same way on every later call, with no second attempt.
  static const LoadedCurl loaded = [] {
    LoadedCurl l;
    // curl_global_init runs only when every function was found, because && stops at the first
    // false.
    const bool ok = LoadCurl(l.api, l.error) && l.api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ok && l.error.empty()) l.error = "curl_global_init() failed";
    return l;
  }();
  return loaded;
}

}  // namespace

bool HttpGlobalInit() { return Loaded().error.empty(); }

std::string HttpLibraryError() { return Loaded().error; }


// Lives on Get's stack for one request; the callbacks reach it through WRITEDATA and XFERINFODATA,
// and refused and stopped record why a callback ended the transfer.
struct HttpClient::Transfer {
  const BodySink* sink = nullptr;
  const std::atomic<bool>* stop = nullptr;
  CURL* easy = nullptr;
  bool have_size = false;
  // Read once, at the first block; stays 0 when the length is unknown or zero.
  uint64_t expected = 0;
  uint64_t bytes = 0;
  bool refused = false;
  bool stopped = false;
};

HttpClient::HttpClient(const HttpSettings& settings, const std::atomic<bool>& stop)
    : stop_(stop) {
  CURL* e = Loaded().api.easy_init();
  CURLM* m = Loaded().api.multi_init();
  // Neither handle is kept unless both could be made.
  if (e == nullptr || m == nullptr) {
    if (e != nullptr) Loaded().api.easy_cleanup(e);
    if (m != nullptr) Loaded().api.multi_cleanup(m);
    return;
  }
  easy_ = e;
  multi_ = m;
  // The header list must outlive the easy handle's use of it, so it is kept in headers_ and freed
  // in the destructor.
  curl_slist* h = Loaded().api.slist_append(nullptr, kAccept);
  headers_ = h;
  Loaded().api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Loaded().api.easy_setopt(e, CURLOPT_USERAGENT, kAgent);
  Loaded().api.easy_setopt(e, CURLOPT_HTTPHEADER, h);
  Loaded().api.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Loaded().api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Loaded().api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  Loaded().api.easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Makes a status of 400 or above end the request with CURLE_HTTP_RETURNED_ERROR, which Get
  // reports as that status.
  Loaded().api.easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  Loaded().api.easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBlock);
  Loaded().api.easy_setopt(e, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
  // With a limit of 1 byte per second, a transfer that moves less than that for stall_timeout_s
  // seconds is ended.
  Loaded().api.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  Loaded().api.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, settings.stall_timeout_s);
  Loaded().api.easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
  Loaded().api.easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClient::OnWrite);
  Loaded().api.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpClient::OnProgress);
  // Turns the progress callback on, so a stop is also seen while no body bytes arrive.
  Loaded().api.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  if (!settings.ca_file.empty()) Loaded().api.easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.ca_dir.empty()) Loaded().api.easy_setopt(e, CURLOPT_CAPATH, settings.ca_dir.c_str());
}

HttpClient::~HttpClient() {
  if (easy_ != nullptr) Loaded().api.easy_cleanup(Easy(easy_));
  if (multi_ != nullptr) Loaded().api.multi_cleanup(Multi(multi_));
  Loaded().api.slist_free_all(static_cast<curl_slist*>(headers_));
}

size_t HttpClient::OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Returning fewer bytes than given makes libcurl end the transfer with a write error; stopped
  // and refused tell Get which reason it was.
  if (t->stop->load()) {
    t->stopped = true;
    return 0;
  }
  if (!t->have_size) {
    t->have_size = true;
    curl_off_t length = -1;
    if (Loaded().api.easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      t->expected = static_cast<uint64_t>(length);
  }
  // The sink gets each block with the expected total (0 when unknown); false from it ends the
  // download.
  if (!(*t->sink)(std::string_view(data, n), t->expected)) {
    t->refused = true;
    return 0;
  }
  t->bytes += n;
  return n;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; the byte counts are not
// used.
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
  // Cleared so that a message left from the previous request is not taken for this one's.
  error_[0] = '\0';
  Loaded().api.easy_setopt(e, CURLOPT_URL, url.c_str());
  // A request made over https is never redirected to plain http.
  const bool secure = url.size() >= 8 && ::strncasecmp(url.c_str(), "https://", 8) == 0;
  // An https request may be redirected only to https; a plain http one to either.
  Loaded().api.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // The callbacks point at this call's Transfer, which lives only until Get returns; the handle is
  // removed from the multi handle before that.
  Loaded().api.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  Loaded().api.easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (Loaded().api.multi_add_handle(m, e) != CURLM_OK) {
    r.error = "the request could not be started";
    return r;
  }
  // The request runs here, in small waits, so that a stop is seen at once
  // even while the server sends nothing.
  CURLcode code = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    // Does the network work that is ready without waiting; completion is read from the message
    // queue below, so running is not needed.
    CURLMcode mc = Loaded().api.multi_perform(m, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // Every queued message is read so the queue empties; only the DONE message for this handle
    // ends the loop.
    while (CURLMsg* msg = Loaded().api.multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // Checked between polls, so a stop ends the request within about 100 ms even when no data
    // arrives and neither callback runs.
    if (stop_.load()) {
      t.stopped = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Waits at most kStopCheckMs for activity on the transfer's sockets.
    if (Loaded().api.multi_poll(m, nullptr, 0, kStopCheckMs, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  // The status is read even after a failure; it stays 0 when no reply arrived.
  long status = 0;
  Loaded().api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Detached so the next Get can add the same easy handle again with its settings kept.
  Loaded().api.multi_remove_handle(m, e);
  r.status = status;
  r.bytes = t.bytes;
  r.stopped = t.stopped;
  r.sink_refused = t.refused;
  // The error text is chosen in order: the HTTP status for a failed status check, a fixed text for
  // out-of-memory without detail, libcurl's detailed message, then the generic text for the code.
  if (code == CURLE_OK) {
    r.ok = true;
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    r.error = "HTTP status " + std::to_string(status);
  } else if (code == CURLE_OUT_OF_MEMORY && error_[0] == '\0') {
    // What libcurl says, without a word more, when a line of the reply's
    // head outgrows its bound: not the machine's memory, most likely.
    r.error = "the reply could not be taken in: a line of its head is too long, or memory ran out";
  } else if (error_[0] != '\0') {
    r.error = error_;
  } else {
    r.error = Loaded().api.easy_strerror(code);
  }
  // Another failure after a reply of 400 or more gets the status appended, so the reply's status
  // is not lost behind the other message.
  if (!r.ok && status >= 400 && code != CURLE_HTTP_RETURNED_ERROR)
    r.error += " (HTTP status " + std::to_string(status) + ")";
  return r;
}

}  // namespace vanto
