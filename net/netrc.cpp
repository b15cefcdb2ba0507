// SPDX-License-Identifier: MIT
// Credentials for a host from the user's netrc file.
#include "net/netrc.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetch/error.h"
#include "fetch/fetch.h"
#include "fetch/result.h"
#include "fetch/url_internal.h"

namespace orvfetch {

namespace {

// Room for the netrc file's name, the platform's PATH_MAX.
constexpr size_t NETRC_PATH_SIZE = 4096;

// Bytes asked for by the first read of the file; later reads double it.
constexpr size_t NETRC_READ_FIRST = 4096;

// Permission bits that let someone other than the owner read or change the
// file.  A password in such a file is no secret, and whoever may write it
// decides where the user's passwords go.
constexpr mode_t NETRC_OPEN_MODES = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// Room for the user's password database entry, first and largest: an entry
// with a long comment field needs more than the first.
constexpr size_t NETRC_PASSWD_BUF_FIRST = 1024;
constexpr size_t NETRC_PASSWD_BUF_MAX = 1024 * 1024;

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes "<home>/.netrc" into path, home being the user's home directory
// from the password database.  Returns false when there is no entry or
// directory, the entry is larger than NETRC_PASSWD_BUF_MAX, memory runs
// out, or the name does not fit.
bool home_netrc_path(char (&path)[NETRC_PATH_SIZE])
{
    for (size_t cap = NETRC_PASSWD_BUF_FIRST; cap <= NETRC_PASSWD_BUF_MAX; cap *= 2) {
        auto *buf = static_cast<char *>(malloc(cap));
        if (buf == nullptr)
            return false;
        passwd entry;
        passwd *pw = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buf, cap, &pw);
        int n = -1;
        if (rc == 0 && pw != nullptr && pw->pw_dir != nullptr)
            n = snprintf(path, NETRC_PATH_SIZE, "%s/.netrc", pw->pw_dir);
        free(buf);
        if (rc != ERANGE)
            return n >= 0 && static_cast<size_t>(n) < NETRC_PATH_SIZE;
    }
    return false;
}

// Builds the netrc file's name into path.  Returns false when there is
// none: $NETRC too long (with a message), no home directory, or a home
// path too long.
bool netrc_path(char (&path)[NETRC_PATH_SIZE])
{
    if (const char *name = getenv("NETRC")) {
        if (strlen(name) >= NETRC_PATH_SIZE) {
            fetch_warn("$NETRC specifies a file name longer than PATH_MAX");
            return false;
        }
        strcpy(path, name);
        return true;
    }
    const char *home = getenv("HOME");
    if (home == nullptr)
        return home_netrc_path(path);
    int n = snprintf(path, NETRC_PATH_SIZE, "%s/.netrc", home);
    return n >= 0 && static_cast<size_t>(n) < NETRC_PATH_SIZE;
}

// A netrc file read whole into memory (owned), with what fstat said of it.
struct NetrcFile {
    char *bytes = nullptr;
    size_t len = 0;
    struct stat info {};

    NetrcFile() = default;
    NetrcFile(const NetrcFile &) = delete;
    NetrcFile &operator=(const NetrcFile &) = delete;
    ~NetrcFile() { free(bytes); }
};

// Reads the file at path into file, at most NETRC_FILE_MAX bytes.  Returns
// false when it cannot be opened or read, or is larger than that (with a
// message in verbose mode).
bool read_file(const char *path, NetrcFile *file, bool verbose)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fstat(fd, &file->info) == 0;
    size_t cap = 0;
    while (ok) {
        if (file->len == cap) {
            // One byte past the limit tells a file of exactly the limit from
            // a larger one.
            if (cap > NETRC_FILE_MAX) {
                if (verbose)
                    fetch_warn("%s: larger than %zu bytes: ignored", path, NETRC_FILE_MAX);
                ok = false;
                break;
            }
            size_t grown = cap == 0 ? NETRC_READ_FIRST : cap * 2;
            if (grown > NETRC_FILE_MAX + 1)
                grown = NETRC_FILE_MAX + 1;
            auto *bytes = static_cast<char *>(realloc(file->bytes, grown));
            if (bytes == nullptr) {
                ok = false;
                break;
            }
            file->bytes = bytes;
            cap = grown;
        }
        ssize_t n = read(fd, file->bytes + file->len, cap - file->len);
        if (n == 0)
            break;
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        file->len += static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

// What the file says for one host: the words of the first entry that
// names it (or the first default entry, whichever comes first), kept here
// until the whole file has been read.
struct Lookup {
    bool found = false;         // such an entry exists
    bool incomplete = false;    // a keyword of it lacks its value (at the end of the file)
    bool holds_password = false; // some entry of the file gives a password
    bool has_user = false, has_password = false;
    char user[NETRC_WORD_SIZE] = "";
    char password[NETRC_WORD_SIZE] = "";
};

// Reads every word of text.  An entry starts with "machine <name>" or
// "default" and holds "login", "password" and "account", each followed by
// its value; a value is never read as a keyword, whatever its spelling.
// An entry ends at the next entry, at a macro definition (whose body is
// skipped) or at any other word.
void scan(NetrcText *text, const char *host, Lookup *out)
{
    bool in_entry = false; // the words read belong to the entry for host
    while (const char *word = netrc_next_word(text)) {
        bool machine = strcmp(word, "machine") == 0;
        if (machine || strcmp(word, "default") == 0) {
            in_entry = false;
            if (machine) {
                const char *name = netrc_next_word(text);
                if (name == nullptr)
                    return;
                in_entry = !out->found && strcasecmp(name, host) == 0;
            } else {
                in_entry = !out->found;
            }
            out->found = out->found || in_entry;
            continue;
        }
        if (strcmp(word, "macdef") == 0) {
            in_entry = false;
            if (netrc_next_word(text) != nullptr)
                netrc_skip_macro(text);
            continue;
        }
        char *field = nullptr;
        bool *has = nullptr;
        bool password = strcmp(word, "password") == 0;
        if (strcmp(word, "login") == 0) {
            field = out->user;
            has = &out->has_user;
        } else if (password) {
            field = out->password;
            has = &out->has_password;
        } else if (strcmp(word, "account") != 0) {
            in_entry = false; // a word this reader does not know
            continue;
        }
        const char *value = netrc_next_word(text);
        if (value == nullptr) {
            out->incomplete = in_entry;
            return;
        }
        out->holds_password = out->holds_password || password;
        if (in_entry && field != nullptr) {
            memcpy(field, value, strlen(value) + 1);
            *has = true;
        }
    }
}

// Stores a login or password value into a field of cap bytes; a value that
// does not fit empties the field, since a cut credential is a wrong one.
void store_value(char *field, size_t cap, const char *value, const char *too_long)
{
    size_t len = strlen(value);
    if (len >= cap) {
        fetch_warn("%s", too_long);
        field[0] = '\0';
        return;
    }
    memcpy(field, value, len + 1);
}

// Returns whether a file that holds passwords may be used: the user's own,
// and neither readable nor writable by anyone else.  Says why not in
// verbose mode.
bool private_enough(const char *path, const struct stat &info, bool verbose)
{
    const char *why = nullptr;
    if (info.st_uid != getuid())
        why = "belongs to another user";
    else if ((info.st_mode & NETRC_OPEN_MODES) != 0)
        why = "may be read or changed by others";
    if (why != nullptr && verbose)
        fetch_warn("%s holds a password but %s: ignored", path, why);
    return why == nullptr;
}

// The lookup behind fetch_netrc_lookup.  Returns 0 or -1 as it does.
int lookup(FetchUrl *url, bool verbose)
{
    char path[NETRC_PATH_SIZE];
    if (!netrc_path(path))
        return -1;
    NetrcFile file;
    if (!read_file(path, &file, verbose))
        return -1;
    NetrcText text{file.bytes, file.bytes + file.len, ""};
    Lookup found;
    scan(&text, url->host, &found);
    if (!found.found || (found.holds_password && !private_enough(path, file.info, verbose)))
        return -1;
    if (found.has_user)
        store_value(url->user, sizeof url->user, found.user, "login name in .netrc is too long");
    if (found.has_password)
        store_value(url->password, sizeof url->password, found.password, "password in .netrc is too long");
    return found.incomplete ? -1 : 0;
}

} // namespace

const char *netrc_next_word(NetrcText *text)
{
    while (text->at < text->end && is_space(static_cast<unsigned char>(*text->at)))
        text->at++;
    if (text->at == text->end)
        return nullptr;
    size_t len = 0;
    while (text->at < text->end && len < NETRC_WORD_SIZE - 1 && !is_space(static_cast<unsigned char>(*text->at)))
        text->word[len++] = *text->at++;
    text->word[len] = '\0';
    return text->word;
}

void netrc_skip_macro(NetrcText *text)
{
    bool line_start = false; // the name's line is not a line of the body
    while (text->at < text->end) {
        const char *nl = static_cast<const char *>(memchr(text->at, '\n', static_cast<size_t>(text->end - text->at)));
        const char *line_end = nl != nullptr ? nl : text->end;
        size_t len = static_cast<size_t>(line_end - text->at);
        bool empty = len == 0 || (len == 1 && *text->at == '\r');
        text->at = nl != nullptr ? nl + 1 : text->end;
        if (line_start && empty)
            return;
        line_start = true;
    }
}

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

int fetch_netrc_lookup(FetchUrl *url, const char *flags) noexcept
{
    return guard(-1, [&] { return lookup(url, fetch_has_flag(flags, 'v') != 0); });
}

} // extern "C"
