# embed_resources(OUTPUT <file.cpp> INCLUDE <header> FUNCTION <ns::Function> ENTRY_TYPE <ns::Type>
#                 [ENTRIES <type> <name> <file> ...] [ICO <type> <name> <png>...])
#
# Adds a build step that writes <file.cpp>: each file as a byte array, and
#     std::span<const ns::Type> ns::Function()
# over rows {type, name or nullptr, id, data, size} (ns::Type comes from <header>). A name of the
# form #<decimal> is an integer id. ICO packs its PNG files into one ICO container. The step
# runs again when a file, the list or the script changes; list <file.cpp> among the sources of
# a target in the same directory.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(EMBED_RESOURCES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedResources.py)

function(embed_resources)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT;INCLUDE;FUNCTION;ENTRY_TYPE" "ENTRIES;ICO")
    foreach(required OUTPUT INCLUDE FUNCTION ENTRY_TYPE)
        if(NOT arg_${required})
            message(FATAL_ERROR "embed_resources: ${required} is required")
        endif()
    endforeach()
    list(LENGTH arg_ENTRIES length)
    math(EXPR remainder "${length} % 3")
    if(NOT remainder EQUAL 0)
        message(FATAL_ERROR "embed_resources: ENTRIES takes triples of type, name and file")
    endif()

    set(command_args)
    set(files)
    math(EXPR count "${length} / 3")
    while(arg_ENTRIES)
        list(POP_FRONT arg_ENTRIES type name file)
        list(APPEND command_args --entry ${type} ${name} ${file})
        list(APPEND files ${file})
    endwhile()
    if(arg_ICO)
        list(LENGTH arg_ICO icon_length)
        if(icon_length LESS 3)
            message(FATAL_ERROR "embed_resources: ICO takes a type, a name and PNG files")
        endif()
        list(APPEND command_args --icon ${arg_ICO})
        list(SUBLIST arg_ICO 2 -1 icon_files)
        list(APPEND files ${icon_files})
        math(EXPR count "${count} + 1")
    endif()

    add_custom_command(
        OUTPUT ${arg_OUTPUT}
        COMMAND Python3::Interpreter ${EMBED_RESOURCES_SCRIPT}
            --output ${arg_OUTPUT} --include ${arg_INCLUDE} --function ${arg_FUNCTION}
            --entry-type ${arg_ENTRY_TYPE} ${command_args}
        DEPENDS ${EMBED_RESOURCES_SCRIPT} ${files}
        COMMENT "Embedding ${count} resources"
        VERBATIM)
endfunction()
