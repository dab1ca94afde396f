# Fails when an engine library calls one of the C library's elementary functions: those differ
# between platforms by a few units in the last place, so the engine computes with its own
# (engine/math.h) to give the same bits everywhere. Functions that IEEE 754 rounds exactly (sqrt,
# floor, ceil, fabs, ...) may come from the C library.
# Run as: cmake -DNM=<nm> -DLIBRARIES=<a;b> -P no_library_math.cmake
set(_forbidden sin cos tan sincos asin acos atan atan2 sinh cosh tanh asinh acosh atanh exp exp2 exp10 expm1
    log log2 log10 log1p pow cbrt hypot erf erfc tgamma lgamma)
set(_pattern "")
foreach(f ${_forbidden})
  list(APPEND _pattern "${f}" "${f}f" "${f}l" "__${f}_finite" "__${f}f_finite")
endforeach()
set(_found "")
foreach(library ${LIBRARIES})
  execute_process(COMMAND ${NM} -u ${library} OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  string(REPLACE "\n" ";" _lines "${_symbols}")
  foreach(line ${_lines})
    string(REGEX REPLACE "^[ \t]*U[ \t]+" "" name "${line}")
    string(REGEX REPLACE "@.*$" "" name "${name}")
    list(FIND _pattern "${name}" _at)
    if(NOT _at EQUAL -1)
      list(APPEND _found "${name} (${library})")
    endif()
  endforeach()
endforeach()
if(_found)
  list(REMOVE_DUPLICATES _found)
  message(FATAL_ERROR "the engine calls the C library's elementary functions: ${_found}")
endif()
