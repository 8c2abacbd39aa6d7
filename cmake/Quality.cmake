# The library's C++ builds without a warning, and may be built with the address and undefined
# behaviour sanitizers (-DVELMORA_SANITIZE=ON, scripts/sanitize.sh) for a test run.
target_compile_options(velmora PRIVATE -Werror)

option(VELMORA_SANITIZE "Build the library with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VELMORA_SANITIZE)
  set(VELMORA_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_compile_options(velmora PRIVATE ${VELMORA_SANITIZERS} -fno-omit-frame-pointer)
  target_link_options(velmora PRIVATE ${VELMORA_SANITIZERS})
  # The Java VM is no sanitized program: the runtime must be loaded before anything else,
  # and the VM's own signals (it takes SIGSEGV for null checks and safepoints) stay its own.
  # libstdc++ comes right after it, so that the runtime finds the __cxa_throw it wraps (Lua
  # errors are C++ exceptions); the java launcher links no C++ library of its own.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE VELMORA_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
    OUTPUT_VARIABLE VELMORA_CXX_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(VELMORA_ASAN_OPTIONS
    "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:detect_leaks=0:use_sigaltstack=0:abort_on_error=1:detect_stack_use_after_return=0")
  set(VELMORA_TEST_ENVIRONMENT
    "LD_PRELOAD=${VELMORA_ASAN_RUNTIME} ${VELMORA_CXX_RUNTIME}"
    "ASAN_OPTIONS=${VELMORA_ASAN_OPTIONS}"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
