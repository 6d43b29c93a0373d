#pragma once
// How many times slower than a plain build the code under test runs: timing checks that hold
// with a few milliseconds to spare widen their slack by it, and waits for a run's end their
// limit. g++ defines these macros under -fsanitize=thread and -fsanitize=address.

namespace salvo_test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace salvo_test
