// libcurl's functions as the host programs see them: each one loads libcurl
// on its first call and hands over to the library's own.
#include <curl/curl.h>

#include <cstdarg>

#include "net/lazy_libs/libraries.h"

// libcurl's own signatures put an enum before the `...`; clang warns that it
// is promoted for va_start. Both enums are int-sized and libcurl's own
// definitions read their arguments the same way.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  LUMEWAY_REAL(libcurl, curl_global_init);
  return real(flags);
}

CURL* curl_easy_init(void) {
  LUMEWAY_REAL(libcurl, curl_easy_init);
  return real();
}

// The one argument after the option has the kind the option's number names.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  LUMEWAY_REAL(libcurl, curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = real(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(handle, option, va_arg(args, curl_off_t));
  } else {
    result = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  LUMEWAY_REAL(libcurl, curl_easy_perform);
  return real(handle);
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  LUMEWAY_REAL(libcurl, curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  CURLcode result = real(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

void curl_easy_reset(CURL* handle) {
  LUMEWAY_REAL(libcurl, curl_easy_reset);
  real(handle);
}

void curl_easy_cleanup(CURL* handle) {
  LUMEWAY_REAL(libcurl, curl_easy_cleanup);
  real(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  LUMEWAY_REAL(libcurl, curl_easy_strerror);
  return real(code);
}

CURLSH* curl_share_init(void) {
  LUMEWAY_REAL(libcurl, curl_share_init);
  return real();
}

// The argument after the option: which data to (un)share, a lock function,
// or the pointer handed to the lock functions.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  LUMEWAY_REAL(libcurl, curl_share_setopt);
  va_list args;
  va_start(args, option);
  CURLSHcode result;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      result = real(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
      result = real(share, option, va_arg(args, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      result = real(share, option, va_arg(args, curl_unlock_function));
      break;
    default:
      result = real(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  LUMEWAY_REAL(libcurl, curl_share_cleanup);
  return real(share);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  LUMEWAY_REAL(libcurl, curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  LUMEWAY_REAL(libcurl, curl_slist_free_all);
  real(list);
}

void curl_free(void* p) {
  LUMEWAY_REAL(libcurl, curl_free);
  real(p);
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
  LUMEWAY_REAL(libcurl, curl_version_info);
  return real(stamp);
}

CURLU* curl_url(void) {
  LUMEWAY_REAL(libcurl, curl_url);
  return real();
}

void curl_url_cleanup(CURLU* url) {
  LUMEWAY_REAL(libcurl, curl_url_cleanup);
  real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  LUMEWAY_REAL(libcurl, curl_url_get);
  return real(url, what, part, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  LUMEWAY_REAL(libcurl, curl_url_set);
  return real(url, what, part, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  LUMEWAY_REAL(libcurl, curl_url_strerror);
  return real(code);
}

}  // extern "C"
