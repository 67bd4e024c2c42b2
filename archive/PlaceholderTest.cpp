// Replaced by the archive objects' tests.
