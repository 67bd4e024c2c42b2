# Manifest benchmarks.
