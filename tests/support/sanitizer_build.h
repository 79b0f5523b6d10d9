#pragma once

// Which sanitizer the translation unit is built with, the same under GCC
// (which defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__) and Clang
// (which before version 15 answers only through __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define KORVALITH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVALITH_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KORVALITH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVALITH_THREAD_SANITIZER 1
#endif
#endif
