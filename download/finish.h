// SPDX-License-Identifier: MIT
// The durable finish of a download: the whole file is made durable under
// its final name, so that a crash never leaves a short file there.
#pragma once

#include <cstdint>

namespace orvfetch::download {

// Flushes part_fd to disk, closes it (always, also on failure: the
// descriptor is consumed), renames part_name to final_name in dir_fd and
// flushes the directory; without `sync` it neither flushes the file nor
// the directory (the rename still keeps a short file from ever having the
// name while the system runs).  With mtime above 0 the file takes it as its
// modification time first.  Without `replace` an existing final_name is
// left as it is and the rename fails with EEXIST.  Returns 0, or the errno
// of the step that failed; the partial file is then still there for the
// caller to remove.  A file system that cannot sync a directory has nothing
// more to offer: that is not a failure.
int durable_finish(int part_fd, int dir_fd, const char *part_name, const char *final_name, bool replace = true,
                   int64_t mtime = 0, bool sync = true);

} // namespace orvfetch::download
