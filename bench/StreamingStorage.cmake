# Partial-file and buffer-pool benchmarks.
