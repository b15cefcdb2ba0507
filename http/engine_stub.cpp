// TEMPORARY: placeholder until the HTTP engine lands; delete this file then.
#include "fetch/error.h"
extern "C" {
FetchAuthMethod fetchAuthMethod = nullptr;
FetchStream *fetchGetHTTP(FetchUrl *, FetchUrlInfo *, const char *) { fetch_set_error(url_errors, 2); return nullptr; }
FetchStream *fetchGetHTTPSimple(FetchUrl *, const char *) { fetch_set_error(url_errors, 2); return nullptr; }
FetchStream *fetchPutHTTP(FetchUrl *, const char *) { fetch_set_error(url_errors, 2); return nullptr; }
int fetchStatHTTP(FetchUrl *, FetchUrlInfo *, const char *) { fetch_set_error(url_errors, 2); return -1; }
}
