// korvidhelper-https: the HTTPS transport of korvidhelper.
//
// The main program is a static binary and cannot load libcurl, so it starts
// this small dynamically linked helper when a run needs the network (as git
// does for its HTTPS remotes). It knows nothing of the API: it reads framed
// requests on standard input, performs each with libcurl and writes one
// framed response per request on standard output, until end of input. One
// easy handle serves every request, so later requests of a run reuse the
// connection. It runs with an empty environment, so libcurl sees no proxy
// variables; every setting comes with the request.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "http/wire.h"

namespace {

using korvid::http::wire::Request;
using korvid::http::wire::Response;
namespace wire = korvid::http::wire;

bool readAll(int fd, char* buf, size_t n, bool& eof) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r == 0) {
      eof = got == 0;
      return false;
    }
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t w = ::write(fd, data.data() + sent, data.size() - sent);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    sent += static_cast<size_t>(w);
  }
  return true;
}

struct Exchange {
  const Request* rq = nullptr;
  Response rs;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  if (ex->rs.Body.size() + n > wire::kMaxResponseBody) {
    ex->tooLarge = true;
    return 0;  // aborts the transfer
  }
  ex->rs.Body.append(data, n);
  return n;
}

std::string trim(std::string s) {
  const auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  while (!s.empty() && !notSpace(s.back())) {
    s.pop_back();
  }
  size_t i = 0;
  while (i < s.size() && !notSpace(s[i])) {
    ++i;
  }
  return s.substr(i);
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  const std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new header block (after an interim 1xx answer): start over.
    ex->rs.Headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos && colon > 0) {
    ex->rs.Headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return n;
}

// Adds the request's CA certificates to the store libcurl has already
// filled with the system roots (one store for the server and the proxy),
// and applies the renegotiation policy.
CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (ex->rq->AllowRenegotiation) {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
  } else {
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  }
  if (ex->rq->CaPem.empty()) {
    return CURLE_OK;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  for (const std::string& pem : ex->rq->CaPem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
      return CURLE_OUT_OF_MEMORY;
    }
    // Blocks other than certificates, and certificates that do not parse,
    // are skipped: a file without a usable certificate adds nothing.
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* der = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) {
        break;
      }
      if (std::strcmp(name, "CERTIFICATE") == 0) {
        const unsigned char* p = der;
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          X509_STORE_add_cert(store, cert);
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(der);
    }
    ERR_clear_error();
    BIO_free(bio);
  }
  return CURLE_OK;
}

Response perform(CURL* curl, const Request& rq) {
  Exchange ex;
  ex.rq = &rq;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& h : rq.Headers) {
    headers = curl_slist_append(headers, h.c_str());
  }
  // No "Expect: 100-continue" round trip.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, rq.Url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.TimeoutMs));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rq.TimeoutMs));
  // Set explicitly every time: empty means no proxy at all.
  curl_easy_setopt(curl, CURLOPT_PROXY, rq.Proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The system roots come from the hashed directory, looked up by issuer
  // when a chain is verified, instead of parsing the whole bundle file
  // (about 140 certificates) for every run: that parse was most of this
  // process's own CPU time.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ex);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(wire::kMaxResponseBody));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  if (rq.Method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, rq.Body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.Body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  Response& rs = ex.rs;
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    rs.StatusCode = static_cast<int>(code);
    rs.Proto = "HTTP/1.1";
    return rs;
  }
  Response failed;
  std::string detail = curl_easy_strerror(rc);
  if (errbuf[0] != '\0') {
    detail += ": ";
    detail += errbuf;
  }
  failed.Error = detail;
  if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    failed.Result = Response::Outcome::kTooLarge;
    failed.Error = "response body larger than 1048576 bytes";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    failed.Result = Response::Outcome::kTimeout;
  } else if (rc == CURLE_SSL_CACERT_BADFILE) {
    failed.Result = Response::Outcome::kCaStore;
  } else {
    failed.Result = Response::Outcome::kNetwork;
  }
  return failed;
}

}  // namespace

int main() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return 2;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return 2;
  }
  for (;;) {
    unsigned char prefix[4];
    bool eof = false;
    if (!readAll(0, reinterpret_cast<char*>(prefix), 4, eof)) {
      return eof ? 0 : 3;
    }
    const uint32_t len = wire::PayloadLength(prefix);
    if (len > wire::kMaxRequestPayload) {
      return 3;
    }
    std::string payload(len, '\0');
    if (!readAll(0, payload.data(), len, eof)) {
      return 3;
    }
    auto rq = wire::DecodeRequest(payload);
    wire::Wipe(payload);
    if (!rq) {
      return 3;
    }
    const Response rs = perform(curl, *rq);
    for (auto& h : rq->Headers) {
      wire::Wipe(h);
    }
    wire::Wipe(rq->Body);
    if (!writeAll(1, wire::EncodeResponse(rs))) {
      return 4;
    }
  }
}
