/*
 * orvfetch: a small library for fetching file, http and https URLs.
 *
 * The interface is plain C: records, free functions and process-wide
 * settings.  Every failing call returns NULL or -1 and leaves the reason in
 * fetchLastErrCode (a FETCH_E_* category) and fetchLastErrString (a text).
 * The caller owns every record, list and stream the library returns and
 * releases it with the matching free or close call.
 *
 * The library keeps its state in process-wide globals; use it from one
 * thread at a time.
 */
#ifndef ORVFETCH_FETCH_H
#define ORVFETCH_FETCH_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @name Field widths of FetchUrl, each including the terminating NUL. */
/** @{ */
#define FETCH_URL_SCHEME_LEN 17
#define FETCH_URL_USER_LEN 257
#define FETCH_URL_PASSWORD_LEN 257
#define FETCH_URL_HOST_LEN 256
/** @} */

/** Size of fetchLastErrString, including the terminating NUL. */
#define FETCH_ERR_STRING_LEN 256

/**
 * A URL split into its parts.  Records come from fetchUrlMake, fetchUrlParse
 * or fetchUrlCopy and are released with fetchUrlFree.
 */
typedef struct FetchUrl {
    char scheme[FETCH_URL_SCHEME_LEN];     /**< "file", "http" or "https" */
    char user[FETCH_URL_USER_LEN];         /**< as written, not decoded; may be empty */
    char password[FETCH_URL_PASSWORD_LEN]; /**< as written, not decoded; may be empty */
    char host[FETCH_URL_HOST_LEN];         /**< empty for local files */
    int port;                              /**< 0 means the scheme's default port */
    char *document;                        /**< percent-quoted path, owned, never NULL */
    int64_t offset;        /**< byte offset a get or put starts at; an HTTP get writes back where its data begins */
    int64_t length;        /**< 0 = to the end; an HTTP get writes back the delivered length, -1 when unknown */
    int64_t last_modified; /**< reference time of a conditional get ("i"); 0 or negative = none */
} FetchUrl;

/** Size and times of an object, filled by get and stat. */
typedef struct FetchUrlInfo {
    int64_t size;  /**< bytes, -1 when not reported */
    int64_t atime; /**< seconds since the epoch, 0 when not reported */
    int64_t mtime; /**< seconds since the epoch, 0 when not reported */
} FetchUrlInfo;

/** Reads up to the given count into the buffer: bytes read, 0 at the end, negative on error. */
typedef ssize_t (*FetchStreamReadFn)(void *context, void *buf, size_t len);
/** Writes up to the given count from the buffer: bytes written or negative on error. */
typedef ssize_t (*FetchStreamWriteFn)(void *context, const void *buf, size_t len);
/** Releases the context and whatever it holds; the result is not used. */
typedef int (*FetchStreamCloseFn)(void *context);

/**
 * A readable or writable stream over a context.  Created by fetchStreamOpen
 * (and by every get and put), released by fetchStreamClose.  Any callback
 * may be absent.
 */
typedef struct FetchStream {
    void *context;
    FetchStreamReadFn read;
    FetchStreamWriteFn write;
    FetchStreamCloseFn close;
} FetchStream;

/**
 * A growable array of URL records, one per directory entry.  The caller owns
 * the list structure itself and must call fetchUrlListInit before first use.
 */
typedef struct FetchUrlList {
    size_t count;      /**< entries in use */
    size_t capacity;   /**< entries the array can hold */
    FetchUrl *entries; /**< stored by value; NULL while capacity is 0 */
} FetchUrlList;

/** An open network connection; its layout is private to the library. */
typedef struct FetchConn FetchConn;

/** @name Error categories: the values of fetchLastErrCode. */
/** @{ */
#define FETCH_E_ABORT 1      /**< connection aborted or reset by the peer */
#define FETCH_E_AUTH 2       /**< authorization required or refused; permission denied */
#define FETCH_E_DOWN 3       /**< service not reachable */
#define FETCH_E_EXISTS 4     /**< conflict with an existing object */
#define FETCH_E_FULL 5       /**< no space left */
#define FETCH_E_INFO 6       /**< informational answer that is not the object */
#define FETCH_E_MEMORY 7     /**< out of memory */
#define FETCH_E_MOVED 8      /**< the object has moved (redirect not followed) */
#define FETCH_E_NETWORK 9    /**< network failure */
#define FETCH_E_OK 10        /**< success codes, and a system error number of 0 */
#define FETCH_E_PROTO 11     /**< protocol violation or unsupported request */
#define FETCH_E_RESOLV 12    /**< host name not resolvable */
#define FETCH_E_SERVER 13    /**< server-side failure */
#define FETCH_E_TEMP 14      /**< temporary failure, may succeed later */
#define FETCH_E_TIMEOUT 15   /**< time-out */
#define FETCH_E_UNAVAIL 16   /**< object not available */
#define FETCH_E_UNKNOWN 17   /**< anything else */
#define FETCH_E_URL 18       /**< malformed URL or unsupported scheme */
#define FETCH_E_UNCHANGED 20 /**< not changed since the given time */
/** @} */

/** Category of the most recent failure; 0 until something fails. Never cleared. */
extern int fetchLastErrCode;
/** Text of the most recent failure, at most 255 characters; empty at start. */
extern char fetchLastErrString[FETCH_ERR_STRING_LEN];

/** Seconds allowed for one read or one write call; 0 = no time-out, negative = fail at once. */
extern int fetchTimeout;
/** Non-zero: a read, write or wait interrupted by a signal is repeated (initially 1). */
extern int fetchRestartCalls;

/**
 * Credentials callback, consulted after a 401 reply when neither the URL nor
 * HTTP_AUTH supplied credentials.  It fills the URL's user and password and
 * returns 0, or returns anything else when it has none.  NULL: none installed.
 */
typedef int (*FetchAuthMethod)(FetchUrl *url);
extern FetchAuthMethod fetchAuthMethod;

/* ---- URL records ---------------------------------------------------- */

/**
 * Builds a record from parts (strings may be NULL except scheme; host and
 * document not both).  The document is stored unquoted as given ("/" when
 * NULL).  Returns a new record, or NULL: URL error 1 "Malformed URL",
 * 3 "Invalid server port" (port outside 0..65535) or out of memory.
 */
FetchUrl *fetchUrlMake(const char *scheme, const char *host, int port,
                       const char *document, const char *user, const char *password);

/**
 * Parses a URL string: a bare absolute path, "file:///path", or
 * "http[s]://[user[:password]@]host[:port][/path]".  The path is
 * percent-quoted.  Returns a new record, or NULL with the last error set.
 */
FetchUrl *fetchUrlParse(const char *url);

/** Returns an independent deep copy, or NULL (out of memory, error set). */
FetchUrl *fetchUrlCopy(const FetchUrl *url);

/** Releases a record and its document.  NULL is accepted. */
void fetchUrlFree(FetchUrl *url);

/**
 * Decodes the document into a local path: percent escapes resolved, cut at
 * the first "?" or "#".  Returns a heap string the caller frees, or NULL
 * when out of memory (last error not set).
 */
char *fetchUrlDecodePath(const FetchUrl *url);

/** Like fetchUrlDecodePath, but only the text after the last "/". */
char *fetchUrlDecodeFilename(const FetchUrl *url);

/** Formats a record back into a URL string the caller frees; NULL when out of memory. */
char *fetchUrlFormat(const FetchUrl *url);

/* ---- Streams -------------------------------------------------------- */

/** Wraps a context and callbacks in a new stream; NULL when out of memory (no error set). */
FetchStream *fetchStreamOpen(void *context, FetchStreamReadFn read,
                             FetchStreamWriteFn write, FetchStreamCloseFn close);

/** Calls the stream's read callback; -1 when it has none. */
ssize_t fetchStreamRead(FetchStream *stream, void *buf, size_t len);

/** Calls the stream's write callback; -1 when it has none. */
ssize_t fetchStreamWrite(FetchStream *stream, const void *buf, size_t len);

/** Runs the close callback, if any, and frees the stream object. */
void fetchStreamClose(FetchStream *stream);

/* ---- Entry points ----------------------------------------------------
 * Flags: a string of one-letter options, NULL for none.
 *   "d" direct (no proxy), "A" no redirects and no retry after a 401,
 *   "v" verbose diagnostics on standard error, "i" conditional get against
 *   the URL's last_modified, "4" IPv4 (always in effect), "c" cache HTTP
 *   listings, "a" append on a local-file put.
 */

/**
 * Opens the object for reading.  info, when given, receives size and times
 * (it is reset to size -1, times 0 first).  Returns a stream, or NULL with
 * the last error set.
 */
FetchStream *fetchGet(FetchUrl *url, FetchUrlInfo *info, const char *flags);
/** fetchGet without an info record. */
FetchStream *fetchGetSimple(FetchUrl *url, const char *flags);
/** Opens the object for writing (local files only).  Returns a stream or NULL. */
FetchStream *fetchPut(FetchUrl *url, const char *flags);
/** Fills info (required) with size and times.  Returns 0 or -1. */
int fetchStat(FetchUrl *url, FetchUrlInfo *info, const char *flags);
/**
 * Appends the entries of a directory (or the links of an HTML page) to list,
 * those whose names match the shell pattern when one is given.  Returns 0 or -1.
 */
int fetchList(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags);

/** The same operations on a URL string; a string that does not parse fails at once. */
FetchStream *fetchGetStr(const char *url, FetchUrlInfo *info, const char *flags);
FetchStream *fetchGetStrSimple(const char *url, const char *flags);
FetchStream *fetchPutStr(const char *url, const char *flags);
int fetchStatStr(const char *url, FetchUrlInfo *info, const char *flags);
int fetchListStr(FetchUrlList *list, const char *url, const char *pattern, const char *flags);

/* ---- Per-scheme operations -------------------------------------------
 * The entry points above choose one of these by the URL's scheme; they may
 * also be called directly with a record of the matching scheme.
 */
FetchStream *fetchGetFile(FetchUrl *url, FetchUrlInfo *info, const char *flags);
FetchStream *fetchGetFileSimple(FetchUrl *url, const char *flags);
FetchStream *fetchPutFile(FetchUrl *url, const char *flags);
int fetchStatFile(FetchUrl *url, FetchUrlInfo *info, const char *flags);
int fetchListFile(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags);

FetchStream *fetchGetHTTP(FetchUrl *url, FetchUrlInfo *info, const char *flags);
FetchStream *fetchGetHTTPSimple(FetchUrl *url, const char *flags);
/** Not provided: writes a note to standard error and returns NULL without setting an error. */
FetchStream *fetchPutHTTP(FetchUrl *url, const char *flags);
int fetchStatHTTP(FetchUrl *url, FetchUrlInfo *info, const char *flags);
int fetchListHTTP(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags);

/* ---- URL lists ------------------------------------------------------ */

/** Makes a list empty; call before first use. */
void fetchUrlListInit(FetchUrlList *list);
/** Appends deep copies of every entry of src to dst.  Returns 0, or -1 (out of memory; dst unchanged in count). */
int fetchUrlListAppend(FetchUrlList *dst, const FetchUrlList *src);
/** Frees every entry and the array; the list is left empty and reusable. */
void fetchUrlListFree(FetchUrlList *list);

/* ---- Connection cache ------------------------------------------------ */

/**
 * Sets how many idle connections are kept: in all and per host.  Negative
 * means unlimited.  Both start at 0, which closes every finished connection.
 */
void fetchCacheSetLimits(int total, int per_host);
/** Closes and forgets every cached connection. */
void fetchCacheCloseAll(void);

/** Closes a connection and frees its record.  Returns the socket close's result (0 or -1). */
int fetch_close(FetchConn *conn);

/* ---- netrc ----------------------------------------------------------- */

/**
 * Fills url->user and url->password from the netrc file ($NETRC, else
 * $HOME/.netrc) for url->host, or from its default entry.  Returns 0 when an
 * entry was found, -1 otherwise.  Sets no library error.
 */
int fetch_netrc_lookup(FetchUrl *url);

#ifdef __cplusplus
}
#endif

#endif
