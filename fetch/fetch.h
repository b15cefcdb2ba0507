/* SPDX-License-Identifier: MIT */
/**
 * @file fetch/fetch.h
 * @brief orvfetch: a small library for fetching file, http and https URLs.
 *
 * The interface is plain C: records, free functions and process-wide
 * settings.  Four operations work on every scheme: get (a readable stream
 * plus size and modification time), put (local files only), stat and list.
 *
 * @par Errors
 * Every failing call returns NULL or -1 and leaves the reason in
 * fetchLastErrCode (a FETCH_E_* category) and fetchLastErrString (a text),
 * of which each thread has its own copy; the few calls that fail without
 * setting them say so.  After a successful call their content means nothing
 * (it may be an earlier failure's).  No call throws a C++ exception: running
 * out of memory anywhere inside is a failure like any other, FETCH_E_MEMORY.
 *
 * @par Ownership
 * The caller owns every record, list, string and stream the library returns
 * and releases it with the matching call: fetchUrlFree, fetchUrlListFree,
 * fetchStreamClose, or free() for strings.  The library never keeps a
 * pointer to a record passed in after the call returns.
 *
 * @par Configuration
 * Environment variables, read at the moment of use: HTTP_PROXY (else
 * http_proxy) names an http proxy, "http://[user:password@]host[:port]"
 * (port 3128 by default); NO_PROXY (else no_proxy; set but empty, it hides
 * no_proxy) lists, separated by commas or white space, the hosts that
 * bypass it: an entry matches that host and every host below it ("example.net"
 * matches "files.example.net", never "myexample.net"; a leading dot is
 * ignored; case does not matter), an IP address matches itself, a block
 * "10.0.0.0/8" or "fd00::/8" the addresses in it, and "*" every host.
 * HTTP_PROXY_AUTH and HTTP_AUTH hold Basic credentials as
 * "basic:realm:user:password" for the proxy and for a server that answers
 * 401; in a CGI program (REQUEST_METHOD set), where these variables carry a
 * remote client's request headers, neither is used, nor is HTTP_PROXY.  A
 * header value from the environment that holds a control character fails
 * the call before anything is sent, with FETCH_E_PROTO and a text naming
 * the variable.  The user and password of a URL (and of the
 * HTTP_PROXY URL) are percent-decoded when sent, so that ":", "@" or "/"
 * can be written as %3A, %40, %2F; the URL record keeps them as written.
 * Credentials from HTTP_AUTH, HTTP_PROXY_AUTH or fetchAuthMethod are sent
 * exactly as given.  HTTP_USER_AGENT and HTTP_REFERER ("auto": the
 * URL itself) set those headers; FETCH_BIND_ADDRESS picks the local
 * address of outgoing connections.  TLS trusts OpenSSL's default
 * certificate locations, which SSL_CERT_FILE and SSL_CERT_DIR override.
 * Process-wide settings: fetchTimeout, fetchRestartCalls, fetchAuthMethod
 * and the connection cache limits (fetchCacheSetLimits).
 *
 * @par Threads
 * Any number of threads may call the library at the same time, each with
 * its own FetchUrl, FetchStream and FetchUrlList (one object is used by one
 * thread at a time).  Connections in the connection cache, TLS sessions and
 * the HTTP listing cache are shared between the threads; a connection is
 * used by one of them at a time.  The last error is per thread.  The
 * settings (fetchTimeout, fetchRestartCalls, fetchAuthMethod and the cache
 * limits of fetchCacheSetLimits) are set before threads start, or changed
 * while no call runs; a call reads them at its start.  Every network
 * operation blocks the calling thread.
 */
#ifndef ORVFETCH_FETCH_H
#define ORVFETCH_FETCH_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/**
 * Marks a declaration as part of the library's interface.  The library is
 * built with hidden visibility, so only what carries this mark is exported
 * from the shared library.
 */
#if defined(__GNUC__) && __GNUC__ >= 4
#define FETCH_API __attribute__((visibility("default")))
#else
#define FETCH_API
#endif

/**
 * Marks a function that never throws, in C++: every failure inside,
 * running out of memory included, comes back as the function's failure
 * value.  Empty in C.
 */
#ifdef __cplusplus
#define FETCH_NOEXCEPT noexcept
#else
#define FETCH_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name Field widths of FetchUrl, each including the terminating NUL. */
/** @{ */
#define FETCH_URL_SCHEME_LEN 17     /**< FetchUrl::scheme: at most 16 characters */
#define FETCH_URL_USER_LEN 257      /**< FetchUrl::user: at most 256 characters */
#define FETCH_URL_PASSWORD_LEN 257  /**< FetchUrl::password: at most 256 characters */
#define FETCH_URL_HOST_LEN 256      /**< FetchUrl::host: at most 255 characters */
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

/**
 * Read callback of a stream: reads up to len bytes into buf.
 * @return bytes read, 0 at the end of the data, negative on error.
 */
typedef ssize_t (*FetchStreamReadFn)(void *context, void *buf, size_t len);
/**
 * Write callback of a stream: writes up to len bytes from buf.
 * @return bytes written, or negative on error.
 */
typedef ssize_t (*FetchStreamWriteFn)(void *context, const void *buf, size_t len);
/** Close callback of a stream: releases the context and whatever it holds; the result is not used. */
typedef int (*FetchStreamCloseFn)(void *context);

/**
 * A readable or writable stream over a context.  Created by fetchStreamOpen
 * (and by every get and put), released by fetchStreamClose.  Any callback
 * may be absent.
 */
typedef struct FetchStream {
    void *context;            /**< handed to every callback; owned by the close callback */
    FetchStreamReadFn read;   /**< NULL: reading fails */
    FetchStreamWriteFn write; /**< NULL: writing fails */
    FetchStreamCloseFn close; /**< NULL: closing only frees the stream */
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

/**
 * Storage class of a variable of which every thread has its own copy:
 * thread_local in C++11, _Thread_local in C11, and the __thread extension
 * of GCC and Clang for an older C or C++.
 */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define FETCH_THREAD_LOCAL thread_local
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define FETCH_THREAD_LOCAL _Thread_local
#elif defined(__GNUC__)
#define FETCH_THREAD_LOCAL __thread
#else
#error "fetch/fetch.h needs thread-local storage: C11, C++11, or __thread of GCC or Clang"
#endif

/**
 * Category (a FETCH_E_* value) of the calling thread's most recent failure;
 * 0 until something fails in that thread.  Each thread has its own: a call
 * sets the copy of the thread that made it, whatever other threads do.  The
 * library only overwrites it, it never clears it: read it right after a call
 * returned its failure value, in the same thread.
 */
FETCH_API extern FETCH_THREAD_LOCAL int fetchLastErrCode;
/**
 * Text of the calling thread's most recent failure, NUL-terminated, at most
 * 255 characters (longer texts are cut); empty at the start of each thread.
 * Each thread has its own, like fetchLastErrCode.  An HTTP failure gives the
 * status's reason ("Not Found"), a system failure the system's message
 * ("Connection refused").
 */
FETCH_API extern FETCH_THREAD_LOCAL char fetchLastErrString[FETCH_ERR_STRING_LEN];

/**
 * Seconds allowed for one read or one write call on a connection; 0 (the
 * default) waits without limit, a negative value fails every wait at once.
 * A call that runs out fails with FETCH_E_TIMEOUT.  It also bounds a whole
 * step as one: connecting to a server (over all of its addresses), the TLS
 * handshake, a proxy's CONNECT exchange, and writing a request together
 * with reading the whole response head.  Name resolution is not bounded by
 * it.  While it is 0, connecting to a server is still bounded, by 5 minutes
 * (FETCH_E_TIMEOUT after that), so that addresses that never answer cannot
 * hold the caller for ever; at most 4 connection attempts are pending at
 * once.
 */
FETCH_API extern int fetchTimeout;
/**
 * Non-zero (the default, 1): a read, write or wait interrupted by a signal
 * is repeated.  0: it fails at once (with the system's text for EINTR).
 * A signal reaches one thread only, and a call that starts after it would
 * not see it: to end calls from a signal handler, use fetchInterrupt.
 */
FETCH_API extern int fetchRestartCalls;

/**
 * Ends the library's blocking calls, in every thread: from now on each
 * network wait (connecting, the TLS handshake, reading, writing) ends at
 * once, and the call fails as a wait cut short by a signal does with
 * fetchRestartCalls 0: FETCH_E_UNKNOWN with the system's text for EINTR
 * ("Interrupted system call").  A call that starts later fails at its first
 * read, write or connect, until fetchInterruptClear.  Name resolution is not
 * cut short: the call fails when it ends.  A connection attempt started
 * alone may go on for up to a quarter of a second before it sees the
 * interrupt.  Reading from a stream bytes the library already holds still
 * succeeds.
 *
 * Async-signal-safe: meant for a SIGINT or SIGTERM handler, and callable
 * from any thread while others block in the library.  It keeps errno.  If
 * the library could not make its wake-up pipe (out of descriptors), waits
 * see the interrupt within a tenth of a second instead of at once.  That
 * pipe, made when the library is loaded, holds two descriptors
 * (close-on-exec) for the life of the process; a child made by fork gets
 * its own.
 */
FETCH_API void fetchInterrupt(void) FETCH_NOEXCEPT;
/**
 * Undoes fetchInterrupt: calls work again.  Not async-signal-safe; call it
 * while no fetchInterrupt can run at the same time (for instance before the
 * signal handler is installed, or with the signals blocked), since an
 * interrupt that comes during it may be lost or kept.  Calls still running
 * from before it may yet fail as interrupted.
 */
FETCH_API void fetchInterruptClear(void) FETCH_NOEXCEPT;

/**
 * Credentials callback, consulted after a 401 reply when neither the URL nor
 * HTTP_AUTH supplied credentials.  It fills the URL's user and password and
 * returns 0, or returns anything else when it has none.
 */
typedef int (*FetchAuthMethod)(FetchUrl *url);
/**
 * The installed credentials callback; NULL (the default) when none.  Without
 * credentials from any source a 401 reply ends the get or stat with
 * FETCH_E_AUTH "Unauthorized".
 */
FETCH_API extern FetchAuthMethod fetchAuthMethod;

/* ---- URL records ---------------------------------------------------- */

/**
 * Builds a record from parts.  Texts longer than their fields are cut,
 * except the host, which is refused; offset, length and last_modified
 * start at 0.  The scheme is not checked here: an unknown one fails when
 * the record is used.
 *
 * @param scheme   scheme name, required
 * @param host     host name, or NULL for none: letters, digits, "-", ".",
 *                 "_" and "~", or an IPv6 address (brackets optional),
 *                 at most 255 characters.  A numeric IPv4 form is kept as
 *                 given and read as its dotted quad when the record is used.
 * @param port     0 (the scheme's default) to 65535
 * @param document path, stored as given (not percent-quoted); NULL gives "/".
 *                 host and document may not both be NULL.
 * @param user     user name, or NULL
 * @param password password, or NULL
 * @return a new record the caller frees with fetchUrlFree, or NULL with the
 *         last error set: FETCH_E_URL "Malformed URL" (no scheme, neither
 *         host nor document, or a host that is too long or holds another
 *         byte: "/", "@", "?", "#", ":" outside an IPv6 address, "%", a
 *         space, a control byte, ...), FETCH_E_URL "Invalid server port",
 *         or FETCH_E_MEMORY.
 */
FETCH_API FetchUrl *fetchUrlMake(const char *scheme, const char *host, int port,
                                 const char *document, const char *user, const char *password) FETCH_NOEXCEPT;

/**
 * Parses a URL string into a new record.
 *
 * Accepted forms (scheme names in lower case only):
 * - a bare absolute path, "/dir/file name": scheme "file"; every unsafe
 *   character of the path is percent-quoted, a "%" included;
 * - "file:///path": scheme "file", the path from the third slash on;
 * - "http[s]://[user[:password]@]host[:port][/path][?query][#fragment]":
 *   the authority ends at the first "/", "?" or "#"; the user information
 *   at its last "@" (so a password may hold "@"), the user name at its
 *   first ":".  User and password are kept as written (not decoded).  An
 *   IPv6 address is written in brackets, "http://[::1]:8080/", and stored
 *   without them; a zone identifier ("%25eth0") is refused.  A host whose
 *   labels are all numbers (decimal, octal with a leading 0, hexadecimal
 *   with 0x, fewer than four labels) is stored as the dotted quad the
 *   resolver would read it as ("http://0x7f.1/" has the host 127.0.0.1).
 *   The port is 0 (the default) to 65535.  The path defaults to "/" (also
 *   before a query: "http://h?q" has the document "/?q"); a fragment is
 *   dropped, never sent.
 *
 * In the last two forms a "%" is taken as already quoted; other unsafe
 * characters (space, '"', '#' in a file path, '<', '>', '~', bytes above
 * 0x7f, ...) are written as "%" and two lower-case hexadecimal digits.  A
 * "?" stays as it is.  Fields longer than the record's are cut, except the
 * host: a host of more than 255 characters, or one holding a byte other
 * than letters, digits, "-", ".", "_" and "~" (an IPv6 address in
 * brackets aside), is refused.
 *
 * @param url the URL text
 * @return a new record the caller frees with fetchUrlFree, or NULL with the
 *         last error set: FETCH_E_URL "Invalid URL scheme" (another or an
 *         upper-case scheme), "Malformed URL" ("file:" without three slashes,
 *         "http:" without two, a bad IPv6 literal, numbers that make no IPv4
 *         address, a host too long or with a byte no host holds), "Invalid server port" (a non-digit in the port or a port
 *         above 65535), or FETCH_E_MEMORY.
 */
FETCH_API FetchUrl *fetchUrlParse(const char *url) FETCH_NOEXCEPT;

/**
 * Copies a record, document included.
 * @return an independent copy the caller frees with fetchUrlFree, or NULL
 *         with the last error set (FETCH_E_MEMORY).
 */
FETCH_API FetchUrl *fetchUrlCopy(const FetchUrl *url) FETCH_NOEXCEPT;

/**
 * Releases a record from fetchUrlMake, fetchUrlParse or fetchUrlCopy, and its
 * document.  NULL is accepted and does nothing.  Records inside a
 * FetchUrlList are released with fetchUrlListFree instead.
 */
FETCH_API void fetchUrlFree(FetchUrl *url) FETCH_NOEXCEPT;

/**
 * Decodes the document into a local path: every "%" followed by two
 * hexadecimal digits becomes the byte they encode (any other "%" stays), and
 * the path ends before the first "?" or "#".
 * @return a string the caller frees with free(), or NULL when out of memory
 *         (the last error is not set).
 */
FETCH_API char *fetchUrlDecodePath(const FetchUrl *url) FETCH_NOEXCEPT;

/**
 * Like fetchUrlDecodePath, but only the text after the last "/" (empty when
 * the path ends in "/"): the name of a list entry, for instance.
 * @return a string the caller frees with free(), or NULL when out of memory
 *         (the last error is not set).
 */
FETCH_API char *fetchUrlDecodeFilename(const FetchUrl *url) FETCH_NOEXCEPT;

/**
 * Formats a record back into a URL string:
 * scheme "://" [user [":" password] "@"] host [":" port] document, the port
 * only when it is not 0.  The document is written as stored (quoted).
 * @return a string the caller frees with free(), or NULL when out of memory
 *         (the last error is not set).
 */
FETCH_API char *fetchUrlFormat(const FetchUrl *url) FETCH_NOEXCEPT;

/* ---- Streams -------------------------------------------------------- */

/**
 * Wraps a context and callbacks in a new stream, for code that wants to
 * offer its own data through the stream calls.  Any callback may be NULL.
 * @return a stream released with fetchStreamClose (which then runs close on
 *         the context), or NULL when out of memory (the last error is not set).
 */
FETCH_API FetchStream *fetchStreamOpen(void *context, FetchStreamReadFn read,
                                       FetchStreamWriteFn write, FetchStreamCloseFn close) FETCH_NOEXCEPT;

/**
 * Reads up to len bytes from the stream into buf; no buffering, one call of
 * the read callback.  A stream from a get may return fewer bytes than asked
 * for at any time; read until it returns 0.
 * @return bytes read; 0 at the end of the data; negative on error (a stream
 *         from a get has then set the last error: FETCH_E_TIMEOUT,
 *         FETCH_E_ABORT when the connection ends before the announced length
 *         or is reset, FETCH_E_PROTO for a malformed chunked body, ...);
 *         -1 without a read callback.
 */
FETCH_API ssize_t fetchStreamRead(FetchStream *stream, void *buf, size_t len) FETCH_NOEXCEPT;

/**
 * Writes up to len bytes from buf to the stream: one call of the write
 * callback.
 * @return bytes written, negative on error, -1 without a write callback.
 */
FETCH_API ssize_t fetchStreamWrite(FetchStream *stream, const void *buf, size_t len) FETCH_NOEXCEPT;

/**
 * Runs the close callback, if any, and frees the stream object; the stream
 * must not be used afterwards.  Closing a get's stream after reading it to
 * the end hands a keep-alive connection to the connection cache; closing it
 * earlier closes the connection.  A failure while closing is not reported.
 */
FETCH_API void fetchStreamClose(FetchStream *stream) FETCH_NOEXCEPT;

/* ---- Entry points ---------------------------------------------------- */

/**
 * @name Entry points
 * The four operations on a record or on a URL string; each chooses the
 * implementation by the URL's scheme ("file", "http", "https", in any case
 * for a record).  Any other scheme fails with FETCH_E_URL "Invalid URL
 * scheme".  The string forms parse the string first (a string that does not
 * parse fails at once with the parser's error) and free the parsed record
 * before they return, so nothing written back into it reaches the caller.
 *
 * Flags: a string of one-letter options, NULL for none; a letter counts
 * wherever it stands.
 * - "d" direct: no proxy, whatever the environment says;
 * - "A" one request: no redirects followed, no retry after a 401;
 * - "S" stay on https: a redirect from an https URL to any other scheme
 *   fails with FETCH_E_AUTH "Redirect from https to another scheme refused"
 *   (without it, an https server may send the request on to plain http);
 * - "v" verbose: diagnostic lines on standard error (the server
 *   certificate's subject and issuer among them);
 * - "i" conditional get against the URL's last_modified;
 * - "4" IPv4 only, "6" IPv6 only (without either, both families are used,
 *   each address of the server tried in turn, the next one starting when
 *   the one before fails or has not connected within 250 ms);
 * - "c" cache HTTP listings per URL and pattern for the life of the process;
 * - "a" append on a local-file put.
 *
 * Over HTTP a request follows up to four redirects (301, 302, 303, 307, 308),
 * sends Basic credentials from the URL (with the first request), from
 * HTTP_AUTH or from fetchAuthMethod (after a 401), goes through the proxy
 * from the environment (a CONNECT tunnel for https) and verifies the https
 * server's certificate and host name.  A status the library does not treat
 * as success fails with its row of the status table (404: FETCH_E_UNAVAIL
 * "Not Found", 304: FETCH_E_UNCHANGED ...); a certificate that does not
 * verify fails with FETCH_E_AUTH and a text naming the host and the reason
 * ("localhost: certificate verify failed: unable to get local issuer
 * certificate").
 *
 * Responses are read strictly, and one that could make the library deliver
 * wrong bytes fails with FETCH_E_PROTO "Protocol error": a status that is
 * not three digits, a control character or folded line in the head, a head
 * above 1,000 lines or 256 KiB, a Content-Length that is not one decimal
 * number (or two that differ), any transfer coding but a lone "chunked",
 * a 206 that does not start at the offset asked for, 101 Switching
 * Protocols.  Interim 100 and 103 answers are skipped.  An HTTP/1.1
 * connection stays open for the cache unless the server says
 * "Connection: close" (HTTP/1.0: only with "keep-alive"), and only when
 * nothing beyond the response arrived on it; the short body of an error
 * reply (up to 64 KiB) is read and dropped so that the connection can serve
 * again.
 */
/** @{ */

/**
 * Opens the object for reading, from url->offset on (0: from the start).
 *
 * Over HTTP the get writes back into the record: port (the scheme's default
 * when it was 0), offset (where the delivered data begins: the offset asked
 * for, or 0 when the server sends the whole object again) and length (the
 * number of bytes that follow, -1 when the server does not say).  A restart
 * past the end of the object fails with FETCH_E_UNAVAIL "Requested Range Not
 * Satisfiable".  A restart exactly at its end yields an empty stream (offset
 * and info's size the size, length 0) when the server's 416 refusal
 * confirms that size in its Content-Range ("bytes *", a slash, the size);
 * the page such a refusal carries is never delivered (a short framed one is
 * read and dropped, any other closes the connection).  A reply whose range
 * does not start at the offset asked for, or whose lengths disagree or
 * overflow, fails with FETCH_E_PROTO "Protocol error".
 * For a local file the offset is a seek and the record is not written.
 *
 * With "i" and url->last_modified > 0 the get asks for the object only if it
 * changed after that time; otherwise it fails with FETCH_E_UNCHANGED (info
 * is filled all the same).
 *
 * @param url   the object; see above for the fields written back
 * @param info  NULL, or a record that is reset (size -1, times 0) and then
 *              receives the object's whole size and its modification time
 *              (atime: the same for HTTP, the access time for a local file)
 * @param flags "d", "A", "S", "v", "i", "4", "6" for HTTP; "i" for a local file
 * @return a readable stream the caller closes with fetchStreamClose, or NULL
 *         with the last error set.  The stream does not refer to url.
 */
FETCH_API FetchStream *fetchGet(FetchUrl *url, FetchUrlInfo *info, const char *flags) FETCH_NOEXCEPT;
/** fetchGet without an info record. */
FETCH_API FetchStream *fetchGetSimple(FetchUrl *url, const char *flags) FETCH_NOEXCEPT;
/**
 * Opens an existing local file for writing, at url->offset (with "a": at its
 * end for every write).  The file is neither created nor truncated.  Over
 * HTTP there is no put: fetchPutHTTP applies.
 * @return a writable stream the caller closes with fetchStreamClose, or NULL
 *         with the last error set (FETCH_E_UNAVAIL for a missing file or a
 *         directory, FETCH_E_AUTH for a denied one).
 */
FETCH_API FetchStream *fetchPut(FetchUrl *url, const char *flags) FETCH_NOEXCEPT;
/**
 * Finds the object's size and modification time without reading it: a HEAD
 * request over HTTP (with redirects, credentials and proxies as for a get),
 * fstat for a local file.
 * @param url   the object; over HTTP its port is written back as by fetchGet
 * @param info  required; reset (size -1, times 0), then filled
 * @param flags as for fetchGet, "i" excepted
 * @return 0, or -1 with the last error set.
 */
FETCH_API int fetchStat(FetchUrl *url, FetchUrlInfo *info, const char *flags) FETCH_NOEXCEPT;
/**
 * Appends to list one entry per name in a local directory, or per link of an
 * HTML page (each double-quoted href of an "a" tag) over HTTP.  An entry is
 * the listed URL with "/" and the percent-quoted name appended; names that
 * contain "/" and the names "." and ".." are left out.
 *
 * @param list    an initialised list (fetchUrlListInit); entries are added
 *                after those it holds
 * @param url     the directory or page
 * @param pattern NULL, or a shell pattern (fnmatch, no flags) the name must
 *                match
 * @param flags   "c" to cache HTTP listings, and the HTTP flags of a get
 * @return 0, or -1 with the last error set; entries found before a failure
 *         stay in the list.
 */
FETCH_API int fetchList(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags) FETCH_NOEXCEPT;

/** fetchGet on a URL string; info is left untouched when the string does not parse. */
FETCH_API FetchStream *fetchGetStr(const char *url, FetchUrlInfo *info, const char *flags) FETCH_NOEXCEPT;
/** fetchGetSimple on a URL string. */
FETCH_API FetchStream *fetchGetStrSimple(const char *url, const char *flags) FETCH_NOEXCEPT;
/** fetchPut on a URL string. */
FETCH_API FetchStream *fetchPutStr(const char *url, const char *flags) FETCH_NOEXCEPT;
/** fetchStat on a URL string; info is left untouched when the string does not parse. */
FETCH_API int fetchStatStr(const char *url, FetchUrlInfo *info, const char *flags) FETCH_NOEXCEPT;
/** fetchList on a URL string. */
FETCH_API int fetchListStr(FetchUrlList *list, const char *url, const char *pattern, const char *flags) FETCH_NOEXCEPT;
/** @} */

/* ---- Per-scheme operations ------------------------------------------- */

/**
 * @name Per-scheme operations
 * The entry points above choose one of these by the URL's scheme; they may
 * also be called directly with a record of the matching scheme.  Contracts
 * as for the entry point of the same operation.
 */
/** @{ */
/** fetchGet for a local file: the decoded document is the path. */
FETCH_API FetchStream *fetchGetFile(FetchUrl *url, FetchUrlInfo *info, const char *flags) FETCH_NOEXCEPT;
/** fetchGetFile without an info record. */
FETCH_API FetchStream *fetchGetFileSimple(FetchUrl *url, const char *flags) FETCH_NOEXCEPT;
/** fetchPut for a local file. */
FETCH_API FetchStream *fetchPutFile(FetchUrl *url, const char *flags) FETCH_NOEXCEPT;
/** fetchStat for a local file. */
FETCH_API int fetchStatFile(FetchUrl *url, FetchUrlInfo *info, const char *flags) FETCH_NOEXCEPT;
/** fetchList for a local directory, in the order the directory returns its entries. */
FETCH_API int fetchListFile(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags) FETCH_NOEXCEPT;

/** fetchGet over HTTP or HTTPS. */
FETCH_API FetchStream *fetchGetHTTP(FetchUrl *url, FetchUrlInfo *info, const char *flags) FETCH_NOEXCEPT;
/** fetchGetHTTP without an info record. */
FETCH_API FetchStream *fetchGetHTTPSimple(FetchUrl *url, const char *flags) FETCH_NOEXCEPT;
/**
 * Not provided: writes "fetchPutHTTP(): not implemented" to standard error
 * and returns NULL without setting the last error.
 */
FETCH_API FetchStream *fetchPutHTTP(FetchUrl *url, const char *flags) FETCH_NOEXCEPT;
/** fetchStat over HTTP or HTTPS: a HEAD request. */
FETCH_API int fetchStatHTTP(FetchUrl *url, FetchUrlInfo *info, const char *flags) FETCH_NOEXCEPT;
/** fetchList over HTTP or HTTPS: the links of the page a GET returns. */
FETCH_API int fetchListHTTP(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags) FETCH_NOEXCEPT;
/** @} */

/* ---- URL lists ------------------------------------------------------ */

/** Makes a list empty (count and capacity 0, no array); call before first use. */
FETCH_API void fetchUrlListInit(FetchUrlList *list) FETCH_NOEXCEPT;
/**
 * Appends copies of every entry of src, documents included, to dst.
 * @return 0, or -1 with the last error set (FETCH_E_MEMORY); dst then keeps
 *         its count and entries.
 */
FETCH_API int fetchUrlListAppend(FetchUrlList *dst, const FetchUrlList *src) FETCH_NOEXCEPT;
/**
 * Frees every entry's document and the array; the list is left empty and
 * reusable, as after fetchUrlListInit.  Freeing it again does nothing.
 */
FETCH_API void fetchUrlListFree(FetchUrlList *list) FETCH_NOEXCEPT;

/* ---- Connection cache ------------------------------------------------ */

/**
 * Sets how many idle connections are kept for reuse.  Both limits start at 0,
 * which closes every connection once its reply has been read; with limits
 * set, an HTTP connection whose reply was read to the end (and that the
 * server keeps alive) waits in the cache, and a later request to the same
 * scheme, host, port and credentials takes it instead of connecting again.
 * When a connection is stored beyond a limit, the oldest ones go first.
 *
 * @param total    idle connections in all; negative: unlimited.  A value
 *                 below per_host is raised to it.
 * @param per_host idle connections to one host; negative: unlimited
 */
FETCH_API void fetchCacheSetLimits(int total, int per_host) FETCH_NOEXCEPT;
/**
 * Closes and forgets every cached connection, newest first, and drops the
 * TLS sessions kept for resumption with the TLS client context (the next
 * https connection loads the trust store again and makes a full handshake).
 * The limits stay as they are.  Call it before exit, or whenever idle
 * connections should go.
 */
FETCH_API void fetchCacheCloseAll(void) FETCH_NOEXCEPT;

/**
 * Closes a connection (no TLS closing alert is sent) and frees its record and
 * everything it holds.
 * @return the result of closing the socket: 0, or -1 with errno set.
 */
FETCH_API int fetch_close(FetchConn *conn) FETCH_NOEXCEPT;

/* ---- netrc ----------------------------------------------------------- */

/**
 * Fills url->user and url->password from the netrc file ($NETRC, else
 * $HOME/.netrc, else the home directory of the password database) for
 * url->host (compared without regard to case), or from its default entry,
 * whichever comes first in the file.  Fields the entry does not give keep
 * their content.  The library does not consult netrc by itself: call this
 * before a get to use it.  Not reentrant.
 *
 * The words after "login", "password", "account" and "machine" are values,
 * whatever they spell; the body of a "macdef" is skipped up to its first
 * empty line.  A file that gives a password anywhere is ignored unless it
 * belongs to the user and neither group nor others may read or write it,
 * and a file larger than 256 KiB is ignored.
 *
 * @param url   the record whose host is looked up and whose fields are filled
 * @param flags "v": say on standard error why a file is ignored; may be NULL
 * @return 0 when an entry was found, -1 otherwise (no file, no entry, a file
 *         ignored, or a keyword without its value at the end of the file).
 *         Sets no library error; a login or password longer than 256
 *         characters, and a $NETRC longer than PATH_MAX, are reported on
 *         standard error.
 */
FETCH_API int fetch_netrc_lookup(FetchUrl *url, const char *flags) FETCH_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
