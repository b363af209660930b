// main() for benchmarks that need no event loop.
#include "BenchRunner.h"

int main(int argc, char **argv)
{
    return runBenchmarks(argc, argv);
}
