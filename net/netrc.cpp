// Credentials for a host from the user's netrc file.
#include "net/netrc.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include "fetch/error.h"

namespace orvfetch {

namespace {

// The word last read; every netrc_next_word call overwrites it.
char netrc_word[NETRC_WORD_SIZE];

// Room for the netrc file's name, the platform's PATH_MAX.
constexpr size_t NETRC_PATH_SIZE = 4096;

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
    if (home == nullptr) {
        const passwd *pw = getpwuid(getuid());
        if (pw == nullptr || pw->pw_dir == nullptr)
            return false;
        home = pw->pw_dir;
    }
    int n = snprintf(path, NETRC_PATH_SIZE, "%s/.netrc", home);
    return n >= 0 && static_cast<size_t>(n) < NETRC_PATH_SIZE;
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

// Reads the words of the entry that starts at the current position into
// url.  Returns 0 at the end of the entry or the file, -1 when a keyword
// lacks its value.
int read_entry(FILE *f, FetchUrl *url)
{
    for (const char *word = netrc_next_word(f); word != nullptr; word = netrc_next_word(f)) {
        char *field;
        size_t cap;
        const char *too_long;
        if (strcmp(word, "login") == 0) {
            field = url->user;
            cap = sizeof url->user;
            too_long = "login name in .netrc is too long";
        } else if (strcmp(word, "password") == 0) {
            field = url->password;
            cap = sizeof url->password;
            too_long = "password in .netrc is too long";
        } else if (strcmp(word, "account") == 0) {
            field = nullptr;
            cap = 0;
            too_long = nullptr;
        } else {
            return 0; // the next entry, or something this reader does not know
        }
        const char *value = netrc_next_word(f);
        if (value == nullptr)
            return -1;
        if (field != nullptr)
            store_value(field, cap, value, too_long);
    }
    return 0;
}

// Advances f to just after the "default" or "machine <host>" that starts
// the entry for host.  Returns false when the file has no such entry.
bool find_entry(FILE *f, const char *host)
{
    while (const char *word = netrc_next_word(f)) {
        if (strcmp(word, "default") == 0)
            return true;
        // A machine name is consumed here, so it is never taken as a keyword.
        if (strcmp(word, "machine") == 0) {
            const char *name = netrc_next_word(f);
            if (name != nullptr && strcasecmp(name, host) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

const char *netrc_next_word(FILE *f)
{
    static_assert(NETRC_WORD_SIZE == 1024, "the scan width below is NETRC_WORD_SIZE - 1");
    if (fscanf(f, " %1023s ", netrc_word) != 1)
        return nullptr;
    return netrc_word;
}

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

int fetch_netrc_lookup(FetchUrl *url) noexcept
{
    char path[NETRC_PATH_SIZE];
    if (!netrc_path(path))
        return -1;
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return -1;
    int result = find_entry(f, url->host) ? read_entry(f, url) : -1;
    fclose(f);
    return result;
}

} // extern "C"
