# The vault tests judge notes with the format checker (tests/format_checker.cpp),
# which reads the note's front matter with libyaml.
pkg_check_modules(VAULT_TESTS_YAML REQUIRED IMPORTED_TARGET yaml-0.1)
set(OSSLER_TEST_LIBS_vault PkgConfig::VAULT_TESTS_YAML)
