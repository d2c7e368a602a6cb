# WebAssembly with Debian's Emscripten, its programs run by Node.js (the
# preset's runner, node); KO_TRIPLET (set by the preset) names the target.
# Emscripten's own toolchain file knows its compilers and platform.
set(EMSCRIPTEN_SYSTEM_PROCESSOR wasm32)
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
# Every object is built for shared memory and atomics, or none can link with
# threads: -pthread is part of the compiler command, so that no
# CMAKE_<LANG>_FLAGS of a user's drop it.
# (This file is read more than once.)
foreach(lang C CXX)
  if(NOT "-pthread" IN_LIST CMAKE_${lang}_COMPILER)
    list(APPEND CMAKE_${lang}_COMPILER -pthread)
  endif()
endforeach()
# Its C library is musl's, with Emscripten's own system layer.
set(KO_LIBC musl CACHE STRING "The target's C library")
# One module holds the program and every library it uses: no loader.
set(KO_LINK static CACHE STRING "How the programs link the C library: dynamic or static")

# The link's JavaScript optimiser needs the JavaScript modules Debian installs
# for it, which only Debian's own node finds unaided.
foreach(lang C CXX)
  set(CMAKE_${lang}_LINKER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
endforeach()

# The programs see the environment node was started with, as a native one does
# (over the few defaults Emscripten's C library would give them alone; ENV is
# there only when a program reads its environment). Emscripten copies each
# character of ENV as one byte: each name and value is handed over as its
# UTF-8 bytes, one character each, so that text beyond ASCII arrives intact.
# It is the plain JavaScript that Emscripten's optimiser reads. Written only
# when it changes; each program that takes it links again then.
set(environment_js ${CMAKE_BINARY_DIR}/emscripten-environment.js)
set(KO_NODE_LINK_DEPENDS ${environment_js})
file(CONFIGURE OUTPUT ${environment_js} @ONLY CONTENT [=[
Module['preRun'] = function() {
  if (typeof ENV == 'undefined') return;
  function bytes(text) { return Buffer.from(text, 'utf8').toString('latin1'); }
  for (var name in process.env) ENV[bytes(name)] = bytes(process.env[name]);
};
]=])

# On the link, with threads too:
#   PROXY_TO_PTHREAD  main runs in a worker, so that the runner's own thread
#                     (node's, or the page's main thread) stays free to start
#                     the workers a blocked main thread waits for
#   EXIT_RUNTIME      the program ends when main returns, workers or not
#   INITIAL_MEMORY    room for the contract test's threads and their stacks
set(CMAKE_EXE_LINKER_FLAGS_INIT "-pthread -sPROXY_TO_PTHREAD -sEXIT_RUNTIME=1 -sINITIAL_MEMORY=67108864")
# Node's alone, on every program but the page's (ko_program):
#   WASM_ASYNC_COMPILATION=0  the module is read from its file: node 20's
#                     global fetch would take the path for a URL
#   NODERAWFS         the machine's own files and descriptors. Standard input
#                     is read from descriptor 0 as it is, never through node's
#                     stdin stream. On a terminal that stream reopens
#                     descriptor 0 non-blocking, and getchar would then see
#                     the end of input at once instead of waiting for a key.
#   --pre-js          the environment, from node's process
set(KO_NODE_LINK_OPTIONS -sWASM_ASYNC_COMPILATION=0 -sNODERAWFS=1 --pre-js ${environment_js})
