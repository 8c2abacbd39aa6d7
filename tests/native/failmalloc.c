/* Preloaded into a child VM: malloc refuses every request of at least
 * VELMORA_FAIL_MALLOC_FROM bytes. The interpreter's allocator grows blocks with realloc,
 * and the Java heap is mapped, so only large copies made with malloc run out of memory. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);

static size_t failFrom = SIZE_MAX;

__attribute__((constructor)) static void readLimit(void) {
    const char* text = getenv("VELMORA_FAIL_MALLOC_FROM");
    if (text != NULL) failFrom = strtoull(text, NULL, 10);
}

void* malloc(size_t size) {
    if (size >= failFrom) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
