# UpdateHandler: the self-update and agent download, and the record of verified programs.
set(UPDATE_SOURCES_UPDATEHANDLER
    UpdateHandler.cpp
    VerifiedPrograms.cpp)
set(UPDATE_TESTS_UPDATEHANDLER
    UpdateHandlerTest.cpp
    VerifiedProgramsTest.cpp)
add_project_fuzzer(update VerifiedRecord VerifiedProgramsFuzzer.cpp fuzz/VerifiedRecord)
