# VELDAN_SANITIZE builds everything, tests and helper programs included, with the named runtime
# checks: "address" (AddressSanitizer with UndefinedBehaviorSanitizer and leak checks) or
# "thread" (ThreadSanitizer). Undefined behaviour aborts instead of printing and going on, so a
# finding fails the test that met it; the runtime options that do the same for the other checks
# are in the test presets.
set(VELDAN_SANITIZE "" CACHE STRING "Runtime checks to build with: address, thread or empty")
set_property(CACHE VELDAN_SANITIZE PROPERTY STRINGS "" address thread)

if(VELDAN_SANITIZE STREQUAL "address")
  set(VELDAN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VELDAN_SANITIZE STREQUAL "thread")
  set(VELDAN_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT VELDAN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELDAN_SANITIZE must be address, thread or empty, not '${VELDAN_SANITIZE}'")
endif()

if(VELDAN_SANITIZER_FLAGS)
  # Whole stacks in the reports. -O1 with line tables only (-g1) still names the file and line of
  # every frame, and builds in half the time of -O2 with full debug information, which matters
  # on the two cores of the test machine.
  add_compile_options(${VELDAN_SANITIZER_FLAGS} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(${VELDAN_SANITIZER_FLAGS})
endif()
