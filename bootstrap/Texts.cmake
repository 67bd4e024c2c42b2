# User-interface texts. The packed text table is generated from the readable tables in texts/
# by tools/make_text_table.py, which stops the build when a language lacks a key or changes a
# text's printf conversions.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VASTMOOR_WEB_SITE_URL "https://www.velmora.example/" CACHE STRING
    "Address of the service's web site: the text of URL_EULA")
set(VASTMOOR_WEB_REDIRECT_HOST "redirect.quillmar.example" CACHE STRING
    "Host of the maker's web redirect service, in the learn-more links")

set(TEXT_TABLE_LANGUAGES enUS deDE esES esMX frFR itIT koKR plPL ptBR ruRU zhCN zhTW)
list(TRANSFORM TEXT_TABLE_LANGUAGES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/texts/
    OUTPUT_VARIABLE text_table_sources)
list(TRANSFORM text_table_sources APPEND .txt)
set(text_table_generator ${PROJECT_SOURCE_DIR}/tools/make_text_table.py)
set(text_table_header ${CMAKE_CURRENT_BINARY_DIR}/generated/TextTableData.h)

add_custom_command(
    OUTPUT ${text_table_header}
    COMMAND ${Python3_EXECUTABLE} ${text_table_generator}
        --sources ${CMAKE_CURRENT_SOURCE_DIR}/texts --output ${text_table_header}
        --web-site-url ${VASTMOOR_WEB_SITE_URL} --web-redirect-host ${VASTMOOR_WEB_REDIRECT_HOST}
    DEPENDS ${text_table_generator} ${text_table_sources}
    COMMENT "Generating the text table"
    VERBATIM)

# The user's default language comes from the platform.
set(BOOTSTRAP_SOURCES_TEXTS Texts.cpp UserLanguagePosix.cpp ${text_table_header})
set(BOOTSTRAP_TESTS_TEXTS
    TextsTest.cpp TextsEnglishTest.cpp TextsLanguagesTest.cpp UserLanguagePosixTest.cpp)
