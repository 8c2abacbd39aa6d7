// The search by program headers that stands in for _dl_find_object on C libraries older than
// 2.35 (src/portable/glibc_floor.cpp) finds, for addresses in this program, in the C library
// and in the C++ library, the object and unwinding table that the C library's own finds.
#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

extern "C" int velmora_find_object_by_headers(void* pc, dl_find_object* result);

namespace {

int failures = 0;

void compare(const char* what, void* pc) {
    dl_find_object expected{};
    dl_find_object found{};
    if (_dl_find_object(pc, &expected) != 0) {
        std::printf("FAIL: the C library finds no object for %s\n", what);
        failures++;
        return;
    }
    bool same = velmora_find_object_by_headers(pc, &found) == 0 &&
                found.dlfo_eh_frame == expected.dlfo_eh_frame && pc >= found.dlfo_map_start &&
                pc < found.dlfo_map_end;
    std::printf("%s %s: eh_frame %p (the C library's %p)\n", same ? "ok" : "FAIL:", what,
                found.dlfo_eh_frame, expected.dlfo_eh_frame);
    failures += same ? 0 : 1;
}

}  // namespace

int main() {
    compare("this program", reinterpret_cast<void*>(&compare));
    compare("the C library", dlsym(RTLD_DEFAULT, "printf"));
    compare("the C++ library", reinterpret_cast<void*>(&std::terminate));
    dl_find_object none{};
    if (velmora_find_object_by_headers(nullptr, &none) == 0) {
        std::printf("FAIL: an object found for the null address\n");
        failures++;
    }
    return failures == 0 ? 0 : 1;
}
