// Compiled only so that the precompiled form of test_headers.h is built.
