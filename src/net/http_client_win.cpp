// The HTTP client on Windows: WinHTTP, which brings the system's TLS, its
// certificate store and the user's proxy settings.
#include "net/http_client.h"
#include "net/internal_address.h"
#include "net/winhttp_exchange.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

namespace lumeway {
namespace {

struct InternetCloser {
  void operator()(HINTERNET handle) const noexcept { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
  void operator()(HCERTSTORE store) const noexcept { CertCloseStore(store, 0); }
};
using CertStore = std::unique_ptr<void, StoreCloser>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const noexcept {
    CertFreeCertificateChain(chain);
  }
};
struct CertFreer {
  void operator()(const CERT_CONTEXT* cert) const noexcept { CertFreeCertificateContext(cert); }
};

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  }
  return out;
}

HttpError::Kind kind_of(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return HttpError::Kind::resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HttpError::Kind::connect;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP passes on the socket's error
      return HttpError::Kind::timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return HttpError::Kind::tls;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return HttpError::Kind::protocol;
    default:
      return HttpError::Kind::other;
  }
}

[[noreturn]] void fail(const char* step) {
  const DWORD error = GetLastError();
  throw HttpError(kind_of(error),
                  std::string(step) + " failed (WinHTTP error " + std::to_string(error) + ")");
}

// The certificates of a PEM file, for SSL_CERT_FILE: the anchors this
// process trusts instead of the system's. Null when the file holds none.
CertStore load_anchors(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  CertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return nullptr;
  constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view END = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(BEGIN); at != std::string::npos; at = pem.find(BEGIN, at)) {
    std::size_t end = pem.find(END, at);
    if (end == std::string::npos) break;
    end += END.size();
    DWORD size = 0;
    const char* block = pem.data() + at;
    const auto length = static_cast<DWORD>(end - at);
    if (CryptStringToBinaryA(block, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                             nullptr)) {
      std::string der(size, '\0');
      if (CryptStringToBinaryA(block, length, CRYPT_STRING_BASE64HEADER,
                               reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
          CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), size,
                                           CERT_STORE_ADD_ALWAYS, nullptr)) {
        ++added;
      }
    }
    at = end;
  }
  return added > 0 ? std::move(store) : nullptr;
}

bool is_anchor(HCERTSTORE anchors, const CERT_CONTEXT* cert) {
  const CERT_CONTEXT* found = nullptr;
  while ((found = CertEnumCertificatesInStore(anchors, found)) != nullptr) {
    if (found->cbCertEncoded == cert->cbCertEncoded &&
        std::equal(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded,
                   cert->pbCertEncoded)) {
      CertFreeCertificateContext(found);
      return true;
    }
  }
  return false;
}

// The server's chain must end at one of `anchors` and be sound otherwise:
// times, usage, signatures, and the name the request was made to.
bool chain_ends_at_anchor(HINTERNET request, HCERTSTORE anchors, const std::wstring& server) {
  const CERT_CONTEXT* raw = nullptr;
  DWORD size = sizeof raw;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw) {
    return false;
  }
  std::unique_ptr<const CERT_CONTEXT, CertFreer> cert(raw);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  const CERT_CHAIN_CONTEXT* chain_raw = nullptr;
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, anchors, &para, 0, nullptr,
                               &chain_raw)) {
    return false;
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> chain(chain_raw);
  if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) return false;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  if (!is_anchor(anchors, root)) return false;
  // Our anchor need not be in the system's store; nothing else may be wrong.
  const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION;
  if (chain->TrustStatus.dwErrorStatus & ~tolerated) return false;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = const_cast<wchar_t*>(server.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) &&
         status.dwError == 0;
}

// The host and scheme of an absolute URL; no host when it is not one.
struct Target {
  std::wstring host;
  bool https = false;
};

Target target_of(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return {};
  return {std::wstring(parts.lpszHostName, parts.dwHostNameLength),
          parts.nScheme == INTERNET_SCHEME_HTTPS};
}

// `location` (a redirect's target, as the server wrote it) made absolute
// against `base`, an absolute URL.
std::wstring resolve(const std::wstring& base, std::wstring_view location) {
  const std::wstring target(location);
  if (!target_of(target).host.empty()) return target;
  const std::size_t scheme_end = base.find(L"://");
  if (scheme_end == std::wstring::npos) return target;
  if (location.substr(0, 2) == L"//") return base.substr(0, scheme_end + 1) + target;
  const std::size_t path_start = std::min(base.find(L'/', scheme_end + 3), base.size());
  if (location.substr(0, 1) == L"/") return base.substr(0, path_start) + target;
  const std::size_t query = std::min(base.find_first_of(L"?#", path_start), base.size());
  const std::size_t slash = base.rfind(L'/', query - 1);
  if (slash == std::wstring::npos || slash < path_start)
    return base.substr(0, path_start) + L"/" + target;
  return base.substr(0, slash + 1) + target;
}

// What the status callback needs and learns while a request is under way.
struct Progress {
  HCERTSTORE anchors = nullptr;  // checked before each send when set
  std::wstring url;              // where the current request goes
  bool refused = false;
  bool guard_redirects = false;  // as HttpRequest has it
  bool redirected = false;
  bool connected = false;       // a first connection was made
  bool first_internal = false;  // to an address inside this machine's networks
};

// False when a guarded request may not follow a redirect from `from` to `to`.
bool redirect_allowed(const Progress& progress, const std::wstring& from, const std::wstring& to) {
  const Target before = target_of(from);
  const Target after = target_of(to);
  if (before.https && !after.https) return false;
  return progress.first_internal || !is_internal_host(narrow(after.host));
}

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD info_length) {
  auto* progress = reinterpret_cast<Progress*>(context);
  if (!progress || progress->refused) return;
  bool refuse = false;
  try {  // nothing may unwind into WinHTTP
    if (status == WINHTTP_CALLBACK_STATUS_REDIRECT && info && info_length > 0) {
      // Wine's WinHTTP cannot tell the URL afterwards; the redirect names it.
      const auto* location = static_cast<const wchar_t*>(info);
      std::wstring next =
          resolve(progress->url, std::wstring_view(location, wcsnlen(location, info_length)));
      refuse = progress->guard_redirects && !redirect_allowed(*progress, progress->url, next);
      progress->url = std::move(next);
      progress->redirected = true;
    } else if (status == WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER && info) {
      // The address about to be connected to, as text. Through a proxy
      // server it is the proxy's: only the redirect's own host is judged.
      const auto* address = static_cast<const wchar_t*>(info);
      bool internal = is_internal_host(narrow(std::wstring_view(address, wcsnlen(address, 64))));
      if (!progress->connected) {
        progress->connected = true;
        progress->first_internal = internal;
      } else {
        refuse = progress->guard_redirects && progress->redirected && !progress->first_internal &&
                 internal;
      }
    } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && progress->anchors) {
      const Target target = target_of(progress->url);
      // Before any byte of the request leaves: a server that our anchors do
      // not vouch for gets nothing.
      refuse = target.https && !chain_ends_at_anchor(request, progress->anchors, target.host);
    }
  } catch (...) {
    refuse = true;
  }
  if (refuse) {
    progress->refused = true;
    WinHttpCloseHandle(request);  // cancels the send
  }
}

// Whether closing the request handle in the SENDING_REQUEST callback stops
// the send, as Windows documents. Wine's WinHTTP (8.0) sends regardless: its
// send holds a reference of its own to the request, so the close only drops
// ours and the request goes out after the callback returns.
bool send_can_be_stopped() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return !ntdll || !GetProcAddress(ntdll, "wine_get_version");
}

DWORD milliseconds(double seconds) {
  return static_cast<DWORD>(std::clamp(seconds, 0.001, 86400.0) * 1000);
}

std::vector<std::pair<std::string, std::string>> parse_headers(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t at = raw.find("\r\n");  // past the status line
  while (at != std::string::npos && headers.size() < 200) {
    at += 2;
    std::size_t end = raw.find("\r\n", at);
    std::string_view line(raw.data() + at, (end == std::string::npos ? raw.size() : end) - at);
    at = end;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

}  // namespace

struct WinHttpExchange::State {
  // Before the handles: the status callback uses them until the request
  // handle is closed.
  Progress progress;
  CertStore anchors;
  Internet session;
  Internet connection;
  Internet handle;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string effective_url;
};

WinHttpExchange::WinHttpExchange(const HttpRequest& request) : state_(std::make_unique<State>()) {
  State& st = *state_;
  std::wstring url = wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    throw HttpError(HttpError::Kind::other, "not an http or https address: " + request.url);
  }
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // A device on the local network is reached directly; web requests follow
  // the user's proxy settings.
  const DWORD access =
      request.lan_device ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  std::wstring agent = wide(request.user_agent);
  st.session.reset(WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), access,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!st.session && access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
    // Before Windows 8.1: the proxy set with netsh, or none.
    st.session.reset(WinHttpOpen(agent.empty() ? nullptr : agent.c_str(),
                                 WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!st.session) fail("WinHttpOpen");
  const DWORD connect_ms = milliseconds(std::min(request.connect_timeout, request.total_timeout));
  const DWORD read_ms = milliseconds(std::min(request.read_timeout, request.total_timeout));
  WinHttpSetTimeouts(st.session.get(), static_cast<int>(connect_ms), static_cast<int>(connect_ms),
                     static_cast<int>(read_ms), static_cast<int>(read_ms));

  st.connection.reset(WinHttpConnect(st.session.get(), host.c_str(), parts.nPort, 0));
  if (!st.connection) fail("WinHttpConnect");
  std::wstring method = wide(request.method);
  st.handle.reset(WinHttpOpenRequest(st.connection.get(), method.c_str(), path.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     https ? WINHTTP_FLAG_SECURE : 0));
  if (!st.handle) fail("WinHttpOpenRequest");
  HINTERNET h = st.handle.get();

  DWORD redirects = request.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                                             : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  DWORD hops = static_cast<DWORD>(std::max(0L, request.max_redirects));
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &hops, sizeof hops);

  Progress& progress = st.progress;
  progress.url = url;
  progress.guard_redirects = request.guard_redirects;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&progress);
  WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  const bool watched =
      WinHttpSetStatusCallback(h, on_status,
                               WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_REDIRECT |
                                   WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                               0) != WINHTTP_INVALID_STATUS_CALLBACK;

  // SSL_CERT_FILE names the anchors to trust instead of the system's store:
  // WinHTTP is told to accept an issuer it does not know, and the chain is
  // checked against the anchors before the request is sent, and before each
  // https request a redirect leads to.
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  if ((https || request.follow_redirects) && ca_file && *ca_file) {
    st.anchors = load_anchors(ca_file);
    if (!st.anchors) {
      throw HttpError(HttpError::Kind::tls, std::string("no certificates in ") + ca_file);
    }
    // Where the check cannot stop the send, no server our anchors alone
    // vouch for is tried (under Wine, a redirect to https still meets the
    // system's store in the handshake).
    if (!watched || (https && !send_can_be_stopped())) {
      throw HttpError(HttpError::Kind::tls,
                      "the server's certificate cannot be checked before the request is sent");
    }
    progress.anchors = st.anchors.get();
    if (https) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
  }

  std::wstring headers;
  for (const auto& line : request.headers) headers += wide(line) + L"\r\n";
  const bool with_body = request.method == "POST" || !request.body.empty();
  BOOL sent = WinHttpSendRequest(
      h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
      headers.empty() ? 0 : static_cast<DWORD>(-1),
      with_body ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
      with_body ? static_cast<DWORD>(request.body.size()) : 0,
      with_body ? static_cast<DWORD>(request.body.size()) : 0, 0);
  // Redirects are followed inside WinHttpReceiveResponse: the callback may
  // close the handle there too.
  auto check_refused = [&] {
    if (!progress.refused) return;
    (void)st.handle.release();  // closed by the callback
    throw HttpError(HttpError::Kind::tls, "the server's certificate is not from SSL_CERT_FILE");
  };
  check_refused();
  if (!sent) fail("sending the request");
  const BOOL received = WinHttpReceiveResponse(h, nullptr);
  check_refused();
  if (!received) fail("receiving the answer");

  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  st.status = static_cast<long>(status);
  size = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (size > 0 && size <= 256 * 1024) {
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      st.headers = parse_headers(narrow(raw));
    }
  }
  size = 0;
  WinHttpQueryOption(h, WINHTTP_OPTION_URL, nullptr, &size);
  if (size > 0 && size <= 64 * 1024) {
    std::wstring effective(size / sizeof(wchar_t), L'\0');
    if (WinHttpQueryOption(h, WINHTTP_OPTION_URL, effective.data(), &size)) {
      effective.resize(size / sizeof(wchar_t));
      while (!effective.empty() && effective.back() == L'\0') effective.pop_back();
      st.effective_url = narrow(effective);
    }
  }
  if (st.effective_url.empty()) st.effective_url = narrow(progress.url);
}

WinHttpExchange::~WinHttpExchange() = default;

long WinHttpExchange::status() const { return state_->status; }

const std::vector<std::pair<std::string, std::string>>& WinHttpExchange::headers() const {
  return state_->headers;
}

const std::string& WinHttpExchange::effective_url() const { return state_->effective_url; }

std::size_t WinHttpExchange::read(char* buffer, std::size_t size) {
  // Asked first how much has come, so that a read takes what is there
  // rather than waiting to fill the buffer (Wine's WinHTTP waits).
  DWORD ready = 0;
  if (!WinHttpQueryDataAvailable(state_->handle.get(), &ready)) fail("reading the answer");
  if (ready == 0) return 0;
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(size, ready));
  if (!WinHttpReadData(state_->handle.get(), buffer, want, &got)) fail("reading the answer");
  return got;
}

HttpResponse http_request(const HttpRequest& request) {
  using Clock = std::chrono::steady_clock;
  const auto give_up =
      Clock::now() + std::chrono::milliseconds(milliseconds(request.total_timeout));
  WinHttpExchange exchange(request);
  HttpResponse response;
  response.status = exchange.status();
  response.headers = exchange.headers();
  response.effective_url = exchange.effective_url();

  if (request.method == "HEAD") return response;
  char buffer[64 * 1024];
  for (;;) {
    if (Clock::now() >= give_up) {
      throw HttpError(HttpError::Kind::timeout, "the answer took longer than allowed");
    }
    std::size_t got = exchange.read(buffer, sizeof buffer);
    if (got == 0) break;
    std::size_t room = request.max_body - std::min(request.max_body, response.body.size());
    if (got > room) {
      response.body.append(buffer, room);
      response.truncated = true;
      break;  // we have all we will read
    }
    response.body.append(buffer, got);
  }
  return response;
}

}  // namespace lumeway
