#pragma once

// The process statistics block: CPU time, memory, file descriptors, I/O and the control group's
// pressure figures of this process, read afresh from the kernel's files on every scrape.

namespace base {
class TextSink;
}

namespace metrics {

// Reads the three values the block keeps for the life of the process: the page size, the start
// second and the pressure baseline. Call once at start-up, before the first scrape and before any
// other thread calls writeProcessStatsBlock.
void initProcessStats();

// Writes the process block into `out`. Never throws and never fails the scrape: a file that cannot
// be read or parsed is logged and its lines are left out (or written as 0 where noted).
// Safe from any thread; takes no lock.
void writeProcessStatsBlock(base::TextSink& out);

}  // namespace metrics
