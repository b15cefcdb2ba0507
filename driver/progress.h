// SPDX-License-Identifier: MIT
// The progress display lives with the rest of the download machinery; this
// name stays for code that still includes it from here.
#pragma once

#include "download/progress.h"
