# The archive extractor in update_bench: a packed 100 MiB tree extracted against `cp -r` of it,
# and its verification against OpenSSL's MD5 of each file. The packer makes the archives.
target_sources(update_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ExtractorBench.cpp)
target_link_libraries(update_bench PRIVATE OpenSSL::Crypto)
