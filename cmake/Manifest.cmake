# The build's manifest, build/<preset>/deliverables.json: what the build
# delivers (ko_record, one entry a file), what its target is, how its
# programs run, the tools that read them and the tests' run counts. It is
# every fact of the build that a test or a script reads (harness/target.py).
# Written once the top directory is configured.

set_property(GLOBAL PROPERTY KO_DELIVERED "")

# ko_json_string(out text): text as a JSON string; string(JSON ... SET)
# parses it, so a character this leaves unescaped fails the configure.
function(ko_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# ko_json_list(out items...): a JSON array of strings.
function(ko_json_list out)
  set(items "")
  foreach(item IN LISTS ARGN)
    ko_json_string(item "${item}")
    list(APPEND items "${item}")
  endforeach()
  ko_json_array(json ${items})
  set(${out} "${json}" PARENT_SCOPE)
endfunction()

# ko_json_array(out json...): a JSON array of the JSON texts.
function(ko_json_array out)
  set(json "[]")
  set(index 0)
  foreach(item IN LISTS ARGN)
    string(JSON json SET "${json}" ${index} "${item}")
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} "${json}" PARENT_SCOPE)
endfunction()

# ko_json_object(out key value...): a JSON object of the keys and values in
# turn; a value is a string, or JSON text where written JSON:<text>.
function(ko_json_object out)
  set(json "{}")
  while(ARGN)
    list(POP_FRONT ARGN key value)
    if(value MATCHES "^JSON:(.*)$")
      set(value "${CMAKE_MATCH_1}")
    else()
      ko_json_string(value "${value}")
    endif()
    string(JSON json SET "${json}" "${key}" "${value}")
  endwhile()
  set(${out} "${json}" PARENT_SCOPE)
endfunction()

# ko_record(file [SHIPPED [WRITTEN_AT_INSTALL]] [IMPORTS dll...] [WINDOWS version])
# ko_record(DELIVERABLE target UNIT unit LINK link [SHIPPED] [IMPORTS dll...]
#           [WINDOWS version]):
# one delivered file in the manifest, under its file name: a file shipped
# unchanged, at its path, or a program: the deliverable (the CMake target) it
# is, whose file it is (ko_target_file), the program unit it is built from
# and how it links the C library. SHIPPED: it is installed (into the top of
# the prefix, as the build's dist folder and archive hold it, where the build
# has one); WRITTEN_AT_INSTALL: an install step of its own writes it there.
# WINDOWS is the oldest Windows it runs on (none off Windows).
function(ko_record)
  cmake_parse_arguments(ARG "SHIPPED;WRITTEN_AT_INSTALL" "DELIVERABLE;UNIT;LINK;WINDOWS" "IMPORTS" ${ARGN})
  if(ARG_IMPORTS)
    ko_json_list(imports ${ARG_IMPORTS})
  else()
    set(imports null)
  endif()
  foreach(field WINDOWS LINK)
    if(ARG_${field})
      ko_json_string(ARG_${field} "${ARG_${field}}")
    else()
      set(ARG_${field} null)
    endif()
  endforeach()
  if(ARG_SHIPPED)
    set(shipped true)
    if(ARG_DELIVERABLE)
      install(TARGETS ${ARG_DELIVERABLE} RUNTIME DESTINATION .)
    elseif(NOT ARG_WRITTEN_AT_INSTALL)
      install(FILES ${ARG_UNPARSED_ARGUMENTS} DESTINATION .)
    endif()
  else()
    set(shipped false)
  endif()
  set(file "${ARG_UNPARSED_ARGUMENTS}")
  get_filename_component(name "${file}" NAME)
  ko_json_object(entry name "${name}" file "${file}" deliverable "${ARG_DELIVERABLE}"
    unit "${ARG_UNIT}" link "JSON:${ARG_LINK}" shipped "JSON:${shipped}"
    imports "JSON:${imports}" windows "JSON:${ARG_WINDOWS}")
  set_property(GLOBAL APPEND PROPERTY KO_DELIVERED "${entry}")
endfunction()

# ko_target_file(target out): the path of the program target builds, as
# $<TARGET_FILE> gives it for an executable of a one-configuration
# generator, from the properties that place and name it.
function(ko_target_file target out)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  get_target_property(base ${target} OUTPUT_NAME)
  if(NOT base)
    set(base ${target})
  endif()
  get_target_property(suffix ${target} SUFFIX)
  if(NOT suffix)
    set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
  endif()
  set(${out} "${dir}/${base}${suffix}" PARENT_SCOPE)
endfunction()

# ko_json_bool(out value): true or false, as CMake reads value.
function(ko_json_bool out value)
  if(value)
    set(${out} true PARENT_SCOPE)
  else()
    set(${out} false PARENT_SCOPE)
  endif()
endfunction()

# ko_manifest_tools(out): the tools the tests read the build's files with.
# cc is the C compiler's words with the flags that pick the target's ABI,
# its target and its sysroot, as the build compiles with them.
function(ko_manifest_tools out)
  set(cc ${CMAKE_C_COMPILER})
  separate_arguments(first UNIX_COMMAND "${CMAKE_C_COMPILER_ARG1}")
  list(APPEND cc ${first})
  if(CMAKE_C_COMPILER_TARGET)
    list(APPEND cc --target=${CMAKE_C_COMPILER_TARGET})
  endif()
  if(CMAKE_SYSROOT)
    list(APPEND cc --sysroot=${CMAKE_SYSROOT})
  endif()
  ko_json_list(cc ${cc})
  ko_json_object(tools cc "JSON:${cc}" objdump "${CMAKE_OBJDUMP}" nm "${CMAKE_NM}"
    valgrind "${KO_VALGRIND_COMMAND}")
  set(${out} "${tools}" PARENT_SCOPE)
endfunction()

# ko_manifest_runs(out): the tests' run counts (cmake/Testing.cmake's
# KO_RUNS), each a number; none where the build has no tests.
function(ko_manifest_runs out)
  get_property(counts GLOBAL PROPERTY KO_RUNS)
  set(pairs)
  while(counts)
    list(POP_FRONT counts name count)
    list(APPEND pairs ${name} "JSON:${count}")
  endwhile()
  ko_json_object(runs ${pairs})
  set(${out} "${runs}" PARENT_SCOPE)
endfunction()

# ko_manifest_files(out): the delivered files, each program's name and
# path as the build makes it.
function(ko_manifest_files out)
  get_property(entries GLOBAL PROPERTY KO_DELIVERED)
  set(named "")
  foreach(entry IN LISTS entries)
    string(JSON target GET "${entry}" deliverable)
    if(target)
      ko_target_file(${target} file)
      get_filename_component(name "${file}" NAME)
      foreach(field name file)
        ko_json_string(value "${${field}}")
        string(JSON entry SET "${entry}" ${field} "${value}")
      endforeach()
    endif()
    list(APPEND named "${entry}")
  endforeach()
  ko_json_array(files ${named})
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# ko_manifest_target(out): what the target is. A stack protector and a
# static PIE are ELF's alone.
function(ko_manifest_target out)
  ko_json_list(traits ${KO_TRAITS})
  foreach(fact STACK_PROTECTOR STATIC_PIE)
    string(TOLOWER ${fact} name)
    if(KO_${fact} AND NOT WIN32)
      set(${name} true)
    else()
      set(${name} false)
    endif()
  endforeach()
  ko_json_bool(optimised "${KO_OPTIMISED}")
  ko_json_object(target system "${CMAKE_SYSTEM_NAME}" processor "${CMAKE_SYSTEM_PROCESSOR}"
    bits "JSON:${KO_BITS}" libc "${KO_LIBC}" link "${KO_LINK}"
    stack_protector "JSON:${stack_protector}" static_pie "JSON:${static_pie}"
    optimised "JSON:${optimised}" traits "JSON:${traits}")
  set(${out} "${target}" PARENT_SCOPE)
endfunction()

# ko_manifest_runner(out): how the programs run. below_model: qemu's model
# under the target's baseline, "" for none. enforced: qemu-user stops the
# program there (Target.cmake). Wine's folder and the build's prefix are ""
# off Wine.
function(ko_manifest_runner out)
  ko_json_list(run_command ${KO_RUN_COMMAND})
  ko_json_list(oldest_cpu_command ${KO_OLDEST_CPU_COMMAND})
  ko_json_list(kernels ${KO_KERNELS})
  ko_json_bool(enforced "${KO_QEMU_ENFORCED}")
  set(wine_dir "")
  set(wine_prefix "")
  if(KO_RUNNER STREQUAL "wine")
    set(wine_dir "${KO_WINE_DIR}")
    set(wine_prefix "${KO_WINE_PREFIX}")
  endif()
  ko_json_object(runner kind "${KO_RUNNER}" command "JSON:${run_command}" model "${KO_QEMU_MODEL}"
    below_model "${KO_QEMU_BELOW_MODEL}" enforced "JSON:${enforced}"
    oldest_cpu_command "JSON:${oldest_cpu_command}" kernels "JSON:${kernels}"
    wine_dir "${wine_dir}" wine_prefix "${wine_prefix}")
  set(${out} "${runner}" PARENT_SCOPE)
endfunction()

function(ko_write_manifest)
  ko_manifest_files(files)
  ko_manifest_target(target)
  ko_manifest_runner(runner)
  ko_manifest_tools(tools)
  ko_manifest_runs(runs)
  ko_json_bool(writes_dist "${KO_WRITES_DIST}")
  string(REPLACE "GNU" "GCC" toolchain "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  if(KO_ABI)
    string(APPEND toolchain " for ${KO_ABI}")
  endif()
  ko_json_object(manifest project "${PROJECT_NAME}" version "${PROJECT_VERSION}" build "${KO_BUILD}"
    toolchain "${toolchain}" target "JSON:${target}" runner "JSON:${runner}" tools "JSON:${tools}"
    runs "JSON:${runs}" checker "${KO_CHECKER}" dist "${KO_DIST_DIR}" writes_dist "JSON:${writes_dist}"
    page "${KO_PAGE_DIR}" files "JSON:${files}")
  # Rewritten only when it changes, so what depends on it is not rebuilt.
  file(WRITE ${CMAKE_BINARY_DIR}/deliverables.json.new "${manifest}\n")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/deliverables.json.new ${CMAKE_BINARY_DIR}/deliverables.json
    ONLY_IF_DIFFERENT)
  file(REMOVE ${CMAKE_BINARY_DIR}/deliverables.json.new)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ko_write_manifest)
