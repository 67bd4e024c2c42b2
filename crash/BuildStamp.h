#pragma once
// Marks the module that includes this once as one of the project's own: the crash reporter
// then leaves it unsymbolised. The note's layout is the one crash/Modules.h reads (owner
// "Quillmar", type 2, {word, 0x5153, 0x4D42}); word must be an integer literal.
#define QUILLMAR_BUILD_STAMP(word)                        \
    asm(".pushsection .note.quillmar.stamp,\"a\",@note\n" \
        ".balign 4\n"                                     \
        ".long 9\n.long 8\n.long 2\n"                     \
        ".asciz \"Quillmar\"\n.balign 4\n"                \
        ".long " #word                                    \
        "\n.short 0x5153\n.short 0x4D42\n"                \
        ".popsection\n")
