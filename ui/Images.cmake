# Surfaces, PNG images, the image cache and the program's embedded resources.
find_package(PNG REQUIRED)
include(EmbedResources)

set(resource_root ${PROJECT_SOURCE_DIR}/resources)
set(resource_entries)

# Layouts: integer ids from their file names (143_bootstrap.json is resource 143).
file(GLOB layout_files CONFIGURE_DEPENDS ${resource_root}/layouts/*.json)
list(SORT layout_files)
foreach(file ${layout_files})
    get_filename_component(file_name ${file} NAME)
    if(NOT file_name MATCHES "^([0-9]+)_[^/]*\\.json$")
        message(FATAL_ERROR "${file}: a layout is named <id>_<screen>.json")
    endif()
    list(APPEND resource_entries JSON "#${CMAKE_MATCH_1}" ${file})
endforeach()

# Images: the names come from resources.txt, one "IDB_NAME file.png" a line ('#' starts a
# comment). Until the list exists there are no image resources; the glob notices its arrival.
file(GLOB image_folder CONFIGURE_DEPENDS ${resource_root}/images/*)
set(image_list ${resource_root}/images/resources.txt)
if(EXISTS ${image_list})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${image_list})
    file(STRINGS ${image_list} image_lines)
    foreach(line IN LISTS image_lines)
        string(REGEX REPLACE "#.*$" "" line "${line}")
        string(STRIP "${line}" line)
        if(line STREQUAL "")
            continue()
        endif()
        if(NOT line MATCHES "^([A-Za-z0-9_.-]+)[ \t]+([A-Za-z0-9_.-]+\\.png)$")
            message(FATAL_ERROR "${image_list}: '${line}' is not \"IDB_NAME file.png\"")
        endif()
        set(file ${resource_root}/images/${CMAKE_MATCH_2})
        if(NOT EXISTS ${file})
            message(FATAL_ERROR "${image_list}: ${CMAKE_MATCH_1} names ${file}, which is missing")
        endif()
        list(APPEND resource_entries PNG ${CMAKE_MATCH_1} ${file})
    endforeach()
endif()

# The font (the glob notices when it arrives).
file(GLOB font_files CONFIGURE_DEPENDS ${resource_root}/fonts/*)
if(EXISTS ${resource_root}/fonts/Quillmar.ttf)
    list(APPEND resource_entries QMFNT IDF_QUILLMAR_FONT ${resource_root}/fonts/Quillmar.ttf)
endif()

# The window icon 101, from its PNG images resources/icon/101_<size>.png.
file(GLOB icon_files CONFIGURE_DEPENDS ${resource_root}/icon/101_*.png)
list(SORT icon_files)
set(icon_args)
if(icon_files)
    set(icon_args ICO ICON "#101" ${icon_files})
endif()

set(resource_table ${CMAKE_CURRENT_BINARY_DIR}/generated/ResourceTable.cpp)
embed_resources(OUTPUT ${resource_table} INCLUDE ui/Resources.h FUNCTION ui::EmbeddedResources
    ENTRY_TYPE ui::ResourceEntry ENTRIES ${resource_entries} ${icon_args})

set(UI_SOURCES_IMAGES ImageCache.cpp PngReader.cpp PngWriter.cpp Resources.cpp Surface.cpp
    ${resource_table})
set(UI_TESTS_IMAGES ImageCacheTest.cpp PngReaderTest.cpp ResourcesTest.cpp SurfaceTest.cpp)
list(APPEND UI_LIBRARIES PNG::PNG)

# pixman is a second opinion on the blend, for the tests only. The test target is made after
# this fragment, so the link is added once the folder is done.
if(VASTMOOR_TESTS)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(pixman REQUIRED IMPORTED_TARGET pixman-1)
    function(ui_images_link_test_libraries)
        if(TARGET ui_tests)
            target_link_libraries(ui_tests PRIVATE PkgConfig::pixman)
        endif()
    endfunction()
    cmake_language(DEFER CALL ui_images_link_test_libraries)
endif()
