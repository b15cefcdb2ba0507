// SPDX-License-Identifier: MIT
// One download from a URL into a file.
#include "download/job.h"

namespace orvfetch::download {

JobResult run_job(const JobSpec &, JobEvents &)
{
    return JobResult{};
}

} // namespace orvfetch::download
