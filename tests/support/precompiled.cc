// Compiles a precompiled header that many programs share (the test programs', the benchmarks')
// once; the programs reuse it.
