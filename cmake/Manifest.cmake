# The build's manifest, build/<preset>/deliverables.json: what the build
# delivers (ko_record, one entry a file) and what its target is, read by the
# tests and the scripts. Written once the top directory is configured.

set_property(GLOBAL PROPERTY KO_DELIVERED "")

# json_list(out items...): a JSON array of strings.
function(ko_json_list out)
  if(ARGN)
    list(JOIN ARGN "\", \"" quoted)
    set(${out} "[\"${quoted}\"]" PARENT_SCOPE)
  else()
    set(${out} "[]" PARENT_SCOPE)
  endif()
endfunction()

# ko_record(name file [DELIVERABLE target UNIT unit LINK link] [SHIPPED]
#           [IMPORTS dll...] [WINDOWS version]): one delivered file in the
# manifest, under its file name. A program gives the deliverable (the CMake
# target) it is, the program unit it is built from and how it links the C
# library; a file shipped unchanged gives none of them. SHIPPED: it goes into
# the build's dist folder and its archive, where the build has one. WINDOWS is
# the oldest Windows it runs on (none off Windows).
function(ko_record name file)
  cmake_parse_arguments(ARG "SHIPPED" "DELIVERABLE;UNIT;LINK;WINDOWS" "IMPORTS" ${ARGN})
  if(ARG_IMPORTS)
    ko_json_list(imports ${ARG_IMPORTS})
  else()
    set(imports null)
  endif()
  foreach(field WINDOWS LINK)
    if(ARG_${field})
      set(ARG_${field} "\"${ARG_${field}}\"")
    else()
      set(ARG_${field} null)
    endif()
  endforeach()
  if(ARG_SHIPPED)
    set(shipped true)
  else()
    set(shipped false)
  endif()
  set_property(GLOBAL APPEND PROPERTY KO_DELIVERED
    "    {\"name\": \"${name}\", \"file\": \"${file}\", \"deliverable\": \"${ARG_DELIVERABLE}\", \"unit\": \"${ARG_UNIT}\", \"link\": ${ARG_LINK}, \"shipped\": ${shipped}, \"imports\": ${imports}, \"windows\": ${ARG_WINDOWS}}")
endfunction()

function(ko_write_manifest)
  get_property(entries GLOBAL PROPERTY KO_DELIVERED)
  list(JOIN entries ",\n" entries)
  ko_json_list(run_command ${KO_RUN_COMMAND})
  ko_json_list(oldest_cpu_command ${KO_OLDEST_CPU_COMMAND})
  ko_json_list(traits ${KO_TRAITS})
  ko_json_list(kernels ${KO_KERNELS})
  foreach(fact STACK_PROTECTOR STATIC_PIE)
    string(TOLOWER ${fact} name)
    if(KO_${fact} AND NOT WIN32)
      set(${name} true)
    else()
      set(${name} false)
    endif()
  endforeach()
  string(REPLACE "GNU" "GCC" toolchain "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  if(KO_ABI)
    string(APPEND toolchain " for ${KO_ABI}")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.json CONTENT
"{
  \"project\": \"${PROJECT_NAME}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"build\": \"${KO_BUILD}\",
  \"toolchain\": \"${toolchain}\",
  \"target\": {\"system\": \"${CMAKE_SYSTEM_NAME}\", \"processor\": \"${CMAKE_SYSTEM_PROCESSOR}\", \"bits\": ${KO_BITS}, \"libc\": \"${KO_LIBC}\", \"link\": \"${KO_LINK}\", \"stack_protector\": ${stack_protector}, \"static_pie\": ${static_pie}, \"traits\": ${traits}},
  \"runner\": {\"kind\": \"${KO_RUNNER}\", \"command\": ${run_command}, \"model\": \"${KO_QEMU_MODEL}\", \"oldest_cpu_command\": ${oldest_cpu_command}, \"kernels\": ${kernels}},
  \"checker\": \"${KO_CHECKER}\",
  \"dist\": \"${KO_DIST_DIR}\",
  \"page\": \"${KO_PAGE_DIR}\",
  \"files\": [
${entries}
  ]
}
")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ko_write_manifest)
