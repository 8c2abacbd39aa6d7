// Linked into the library that carries Lua (the link wraps the symbols below with --wrap), so
// that it loads on C libraries older than the one it was built on. Each wrapper calls the oldest
// version of the same function, which every later C library still provides; the few functions
// that have no older version get a replacement that uses older ones, or call the real function
// when the running C library has it.
#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define VELMORA_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define VELMORA_GLIBC_BASE "GLIBC_2.17"
#else
#error "the C library floor is set for x86_64 and aarch64 only"
#endif

// Declares old_NAME as NAME's oldest version and __wrap_NAME as a call of it.
#define VELMORA_OLDEST(ret, name, params, args)                                 \
    extern "C" ret old_##name params;                                           \
    __asm__(".symver old_" #name "," #name "@" VELMORA_GLIBC_BASE);             \
    extern "C" __attribute__((visibility("hidden"))) ret __wrap_##name params { \
        return old_##name args;                                                 \
    }

VELMORA_OLDEST(void*, dlopen, (const char* file, int mode), (file, mode))
VELMORA_OLDEST(void*, dlsym, (void* handle, const char* name), (handle, name))
VELMORA_OLDEST(void*, dlvsym, (void* handle, const char* name, const char* version),
               (handle, name, version))
VELMORA_OLDEST(int, dlclose, (void* handle), (handle))
VELMORA_OLDEST(char*, dlerror, (), ())
VELMORA_OLDEST(int, dladdr, (const void* address, Dl_info* info), (address, info))
VELMORA_OLDEST(double, exp, (double x), (x))
VELMORA_OLDEST(double, log, (double x), (x))
VELMORA_OLDEST(double, pow, (double x, double y), (x, y))
VELMORA_OLDEST(int, pthread_once, (pthread_once_t * once, void (*init)()), (once, init))
VELMORA_OLDEST(int, __pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)),
               (key, destroy))
VELMORA_OLDEST(int, pthread_getattr_np, (pthread_t thread, pthread_attr_t* attr), (thread, attr))
VELMORA_OLDEST(int, pthread_attr_getstack, (const pthread_attr_t* attr, void** stack, size_t* size),
               (attr, stack, size))
VELMORA_OLDEST(int, pthread_attr_getguardsize, (const pthread_attr_t* attr, size_t* size),
               (attr, size))

// libstdc++ asks whether the process has one thread to skip atomic operations; "no" is always
// correct.
extern "C" {
__attribute__((visibility("hidden"))) char __wrap___libc_single_threaded = 0;
}

// Only std::random_device reaches these, which the library never makes; the kernel's generator
// stands in for both.
extern "C" __attribute__((visibility("hidden"))) int __wrap_getentropy(void* buffer,
                                                                       size_t length) {
    if (length > 256) {
        errno = EIO;
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        long got = syscall(SYS_getrandom, bytes, length, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}

extern "C" __attribute__((visibility("hidden"))) uint32_t __wrap_arc4random() {
    uint32_t value = 0;
    while (__wrap_getentropy(&value, sizeof value) != 0) {
    }
    return value;
}

namespace {

struct Search {
    uintptr_t pc;
    dl_find_object* result;
    bool found;
};

int searchObject(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    bool contains = false;
    const void* ehFrame = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            uintptr_t end = start + segment.p_memsz;
            contains = contains || (search->pc >= start && search->pc < end);
            low = start < low ? start : low;
            high = end > high ? end : high;
        } else if (segment.p_type == PT_GNU_EH_FRAME) {
            ehFrame = reinterpret_cast<const void*>(start);
        }
    }
    if (!contains) {
        return 0;
    }
    *search->result = dl_find_object{};
    search->result->dlfo_map_start = reinterpret_cast<void*>(low);
    search->result->dlfo_map_end = reinterpret_cast<void*>(high);
    search->result->dlfo_eh_frame = const_cast<void*>(ehFrame);
    search->found = true;
    return 1;
}

using FindObject = int (*)(void*, dl_find_object*);

FindObject realFindObject() {
    static std::atomic<FindObject> cached{nullptr};
    static std::atomic<bool> looked{false};
    if (!looked.load(std::memory_order_acquire)) {
        cached.store(
            reinterpret_cast<FindObject>(old_dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35")),
            std::memory_order_relaxed);
        looked.store(true, std::memory_order_release);
    }
    return cached.load(std::memory_order_relaxed);
}

}  // namespace

// The object that holds an address and its unwinding table, by the program headers; what the
// unwinder asks _dl_find_object (glibc 2.35) for.
extern "C" __attribute__((visibility("hidden"))) int velmora_find_object_by_headers(
    void* pc, dl_find_object* result) {
    Search search{reinterpret_cast<uintptr_t>(pc), result, false};
    dl_iterate_phdr(searchObject, &search);
    return search.found ? 0 : -1;
}

// The unwinder of libgcc finds each frame's table with _dl_find_object: the C library's where it
// has one, else the search by program headers.
extern "C" __attribute__((visibility("hidden"))) int __wrap__dl_find_object(
    void* pc, dl_find_object* result) {
    FindObject real = realFindObject();
    return real != nullptr ? real(pc, result) : velmora_find_object_by_headers(pc, result);
}
