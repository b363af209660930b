// Runs the registered benchmarks the way every benchmark executable of the project does: a short
// warm-up before the first timed iteration, and console output with ratios written as plain
// numbers and the build type of the measured code instead of that of the benchmark library.
#pragma once

int runBenchmarks(int argc, char **argv);
