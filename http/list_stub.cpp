// TEMPORARY: placeholder until the HTTP listing lands; delete this file then.
#include "fetch/error.h"
extern "C" {
int fetchListHTTP(FetchUrlList *, FetchUrl *, const char *, const char *) { fetch_set_error(url_errors, 2); return -1; }
}
