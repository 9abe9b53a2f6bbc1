// Counts every malloc of the test executable that includes it. Include it from exactly one
// translation unit: it replaces malloc for the whole program, which is also why these tests
// are left out of sanitizer builds.
#pragma once

#include <cstddef>

extern "C" void* __libc_malloc(size_t size);

namespace {
size_t n_mallocs = 0;
}

extern "C" void* malloc(size_t size) noexcept {
    ++n_mallocs;
    return __libc_malloc(size);
}
