// How many processors this process may run on: the default number of worker threads.
#pragma once

// The processors of the process's affinity mask (so `taskset -c 0` gives 1), falling back to
// the online ones when the mask cannot be read; at least 1.
int usable_processors();
