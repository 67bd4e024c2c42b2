# Adding files to an archive through the ZFile API, against a direct per-sector deflate.
