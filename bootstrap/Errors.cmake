# Error catalogs, error-code texts and exceptions. The catalog blobs are generated from the
# readable tables in errors/ by tools/make_error_catalogs.py, which also stops the build when a
# translation breaks the rules its texts must keep.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ERROR_CATALOG_LOCALES deDE enUS esES esMX frFR itIT koKR plPL ptBR ruRU zhCN zhTW)
list(TRANSFORM ERROR_CATALOG_LOCALES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/errors/
    OUTPUT_VARIABLE error_catalog_tables)
list(TRANSFORM error_catalog_tables APPEND .txt)
set(error_catalog_generator ${PROJECT_SOURCE_DIR}/tools/make_error_catalogs.py)
set(error_catalog_source ${CMAKE_CURRENT_BINARY_DIR}/generated/ErrorCatalogBlobs.cpp)

add_custom_command(
    OUTPUT ${error_catalog_source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND ${Python3_EXECUTABLE} ${error_catalog_generator}
        --sources ${CMAKE_CURRENT_SOURCE_DIR}/errors --output ${error_catalog_source}
    DEPENDS ${error_catalog_generator} ${error_catalog_tables}
    COMMENT "Generating the error catalogs"
    VERBATIM)

set(BOOTSTRAP_SOURCES_ERRORS
    BootstrapperException.cpp ErrorCatalog.cpp ErrorTexts.cpp ${error_catalog_source})
set(BOOTSTRAP_TESTS_ERRORS
    BootstrapperExceptionTest.cpp ErrorCatalogTest.cpp ErrorCatalogEnglishTest.cpp
    ErrorTextsTest.cpp)
