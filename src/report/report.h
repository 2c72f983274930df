// perpsweep-report as a library, in stages that each take the previous one's value
// read-only and return their own: the reader (read.h) turns sweep and trade files into sums
// (sums.h), aggregate turns the sums into the leaderboard (leaderboard.h), assess turns both
// into how far to believe it (belief.h), and the renderers (render.h) write the leaderboard
// with its belief as a terminal table, CSV, JSON and a self-contained HTML page.
#pragma once

#include "report/belief.h"
#include "report/leaderboard.h"
#include "report/read.h"
#include "report/render.h"
#include "report/stats.h"
#include "report/sums.h"
