# Reading archived files through the ZFile API.
