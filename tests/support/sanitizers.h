// VILMO_ADDRESS_SANITIZER and VILMO_THREAD_SANITIZER: 1 when the program is built with that
// sanitizer, else 0. g++ announces them as __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang 16
// defines neither and answers only through __has_feature, which g++ 12 lacks.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VILMO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VILMO_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VILMO_ADDRESS_SANITIZER
#define VILMO_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VILMO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VILMO_THREAD_SANITIZER 1
#endif
#endif
#ifndef VILMO_THREAD_SANITIZER
#define VILMO_THREAD_SANITIZER 0
#endif
