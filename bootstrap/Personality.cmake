# The product personality and table, the user id and the session token.
set(BOOTSTRAP_SOURCES_PERSONALITY
    CertificateTable.cpp
    Personality.cpp
    ProductTable.cpp
    SessionToken.cpp
    StaticPersonality.cpp
    UserIdentity.cpp
)
set(BOOTSTRAP_TESTS_PERSONALITY
    CertificateTableTest.cpp
    PersonalityTest.cpp
    SessionTokenTest.cpp
    UserIdentityTest.cpp
)
list(APPEND BOOTSTRAP_LIBRARIES uuid json)
