# The engine tests write tiny model files and define a small test-only model
# family, so they reach the engine's internals and the model-file writer.
set(OSSLER_TEST_LIBS_engine transcribe_internal modelwriter modelwriter_profiles)
