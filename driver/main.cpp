// orvane-trial: offers the latest Linux tarball of the Orvane IDE trial and
// downloads it over HTTPS into the current directory.
#include <fcntl.h>
#include <unistd.h>

#include "driver/orvane.h"

int main()
{
    char url[kOrvaneUrlMax + 1];
    orvane_build_url(url, ORVANE_DOWNLOAD_HOST);
    OrvaneIo io{STDIN_FILENO, stdout, AT_FDCWD, isatty(STDOUT_FILENO) != 0, fetchGetStr};
    return orvane_run(url, io);
}
