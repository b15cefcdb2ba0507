// TEMPORARY: placeholder until the file scheme lands; delete this file then.
#include "fetch/error.h"
extern "C" {
// Ignores every argument, records code 2 from url_errors as the last error, and returns null; the
// other stream getters below do the same.
FetchStream *fetchGetFile(FetchUrl *, FetchUrlInfo *, const char *) { fetch_set_error(url_errors, 2); return nullptr; }
FetchStream *fetchGetFileSimple(FetchUrl *, const char *) { fetch_set_error(url_errors, 2); return nullptr; }
FetchStream *fetchPutFile(FetchUrl *, const char *) { fetch_set_error(url_errors, 2); return nullptr; }
// The stat and list calls record the same error but report failure by returning -1.
int fetchStatFile(FetchUrl *, FetchUrlInfo *, const char *) { fetch_set_error(url_errors, 2); return -1; }
int fetchListFile(FetchUrlList *, FetchUrl *, const char *, const char *) { fetch_set_error(url_errors, 2); return -1; }
}
