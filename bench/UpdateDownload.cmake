# The update handler's download in update_bench: a signed 64 MiB package through
# DownloadAndExtract from a download-server nginx of its own, against libcurl fetching it whole.
target_sources(update_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/UpdateDownloadBench.cpp)
target_link_libraries(update_bench PRIVATE CURL::libcurl)
sandbox_peer_test_settings(update_bench)
