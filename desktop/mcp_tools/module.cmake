# The transcription tool's tests write a tiny speech model with the
# model-file writer.
set(OSSLER_TEST_LIBS_mcp_tools modelwriter modelwriter_profiles)
