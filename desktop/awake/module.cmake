# The idle-lock tests own the login manager's name on the shared test session
# bus (one plays the manager, one needs it absent), so they run alone.
set(OSSLER_TEST_OPTS_awake SERIAL)
