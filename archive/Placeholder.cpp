// Replaced by the archive objects.
