# The page's build of thread-test-posix (Emscripten builds): the same object,
# linked again for a browser, with the page's standard input
# (programs/webstdin.c). It goes into build/<preset>/web/, beside the page and
# its server (package/web/). That folder is what the build ships
# (KO_DIST_DIR) and what the page's tests serve (test_web_page.py). Node's
# link options are not on this link (ko_program PAGE): a page has no machine
# files, no process environment, and fetches its module.

set(KO_PAGE_DIR ${CMAKE_BINARY_DIR}/web)
set(page thread-test-posix-page)
add_executable(${page} programs/webstdin.c $<TARGET_OBJECTS:thread-test-posix>)
ko_program(${page} PAGE)
target_link_libraries(${page} PRIVATE Threads::Threads)
# ENVIRONMENT  a page and its workers, no Node.js code in the module
# --wrap       every read through webstdin.c
# ko_key       the key's words, whose address the page reads
target_link_options(${page} PRIVATE -sENVIRONMENT=web,worker -Wl,--wrap=__wasi_fd_read
  -sEXPORTED_FUNCTIONS=_main,_ko_key)
set_target_properties(${page} PROPERTIES OUTPUT_NAME thread-test-posix LINKER_LANGUAGE CXX
  RUNTIME_OUTPUT_DIRECTORY ${KO_PAGE_DIR})
add_dependencies(dist ${page})

configure_file(package/web/index.html ${KO_PAGE_DIR}/index.html COPYONLY)
configure_file(package/web/serve.py ${KO_PAGE_DIR}/serve.py COPYONLY)
# What the zip's README.txt says of the build that made it.
string(REGEX REPLACE "." "=" KO_WEB_UNDERLINE "${PROJECT_NAME} ${PROJECT_VERSION} for the web")
configure_file(package/web/README.txt.in ${KO_PAGE_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
foreach(file thread-test-posix.js thread-test-posix.wasm thread-test-posix.worker.js)
  ko_record(${KO_PAGE_DIR}/${file} SHIPPED)
endforeach()
foreach(file index.html serve.py README.txt)
  ko_ship_file(${KO_PAGE_DIR}/${file})
endforeach()
