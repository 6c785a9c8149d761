// The HTTP client of the web fetch, on libcurl: HTTP/1.1 GET with the
// agent "VANTO32" and a fixed list of accept types, redirects followed (from
// an https:// address only to https:// addresses), the
// usual proxy variables honoured, http:// and https://. One client keeps one
// handle, so that its connection to a host is reused by the next request.
// A client belongs to one thread; only the stop flag is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vanto {

struct HttpSettings {
  long connect_timeout_s = 60;  // connecting, TLS handshake included
  long stall_timeout_s = 60;    // a body that delivers nothing for this long fails
  std::string ca_file;          // trusted certificates (empty: the system's)
  std::string ca_dir;
};

struct HttpResult {
  bool ok = false;          // the whole body arrived, status below 400
  bool stopped = false;     // the stop flag ended the request
  bool sink_refused = false;  // the body sink asked to stop
  long status = 0;          // the last HTTP status seen (0: none)
  std::string error;        // why not ok: "HTTP status 404", or libcurl's words
  uint64_t bytes = 0;       // body bytes handed to the sink
};

// Called once on the loop's thread before the first client is made; false
// when libcurl cannot be set up.
bool HttpGlobalInit();
// Why HttpGlobalInit failed (the library missing, say).
std::string HttpLibraryError();

class HttpClient {
 public:
  // Each block of the body as it arrives, with the size the server announced
  // (0 when it announced none). Returning false ends the request.
  using BodySink = std::function<bool(std::string_view block, uint64_t expected)>;

  HttpClient(const HttpSettings& settings, const std::atomic<bool>& stop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool valid() const { return easy_ != nullptr && multi_ != nullptr; }

  // GET `url`. A status of 400 or above delivers no body to the sink.
  HttpResult Get(const std::string& url, const BodySink& sink);

 private:
  struct Transfer;
  static size_t OnWrite(char* data, size_t size, size_t count, void* user);
  static int OnProgress(void* user, int64_t, int64_t, int64_t, int64_t);

  void* easy_ = nullptr;   // CURL*
  void* multi_ = nullptr;  // CURLM*
  void* headers_ = nullptr;  // curl_slist*
  const std::atomic<bool>& stop_;
  char error_[256] = {};
};

}  // namespace vanto
