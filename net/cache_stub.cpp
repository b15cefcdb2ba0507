// TEMPORARY: placeholder until the connection cache lands; delete this file then.
#include "net/cache.h"
extern "C" {
int fetchTimeout = 0;
int fetchRestartCalls = 1;
void fetchCacheSetLimits(int, int) {}
void fetchCacheCloseAll(void) {}
int fetch_close(FetchConn *) { return 0; }
}
