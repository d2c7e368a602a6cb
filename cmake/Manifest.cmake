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

# ko_record(name file unit imports windows): one delivered file in the
# manifest; unit is the program unit it is built from (empty for a file
# shipped unchanged), windows the oldest Windows it runs on (empty off Windows).
function(ko_record name file unit imports windows)
  if(imports)
    ko_json_list(imports ${imports})
  else()
    set(imports null)
  endif()
  if(windows)
    set(windows "\"${windows}\"")
  else()
    set(windows null)
  endif()
  set_property(GLOBAL APPEND PROPERTY KO_DELIVERED
    "    {\"name\": \"${name}\", \"file\": \"${file}\", \"unit\": \"${unit}\", \"imports\": ${imports}, \"windows\": ${windows}}")
endfunction()

function(ko_write_manifest)
  get_property(entries GLOBAL PROPERTY KO_DELIVERED)
  list(JOIN entries ",\n" entries)
  ko_json_list(run_command ${KO_RUN_COMMAND})
  ko_json_list(oldest_cpu_command ${KO_OLDEST_CPU_COMMAND})
  ko_json_list(traits ${KO_TRAITS})
  if(KO_STACK_PROTECTOR AND NOT WIN32)
    set(stack_protector true)
  else()
    set(stack_protector false)
  endif()
  string(REPLACE "GNU" "GCC" toolchain "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  if(KO_TRIPLET)
    string(APPEND toolchain " for ${KO_TRIPLET}")
    if(KO_TARGET_FLAGS)
      string(APPEND toolchain " ${KO_TARGET_FLAGS}")
    endif()
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.json CONTENT
"{
  \"project\": \"${PROJECT_NAME}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"build\": \"${KO_BUILD}\",
  \"toolchain\": \"${toolchain}\",
  \"target\": {\"system\": \"${CMAKE_SYSTEM_NAME}\", \"processor\": \"${CMAKE_SYSTEM_PROCESSOR}\", \"bits\": ${KO_BITS}, \"libc\": \"${KO_LIBC}\", \"link\": \"${KO_LINK}\", \"stack_protector\": ${stack_protector}, \"traits\": ${traits}},
  \"runner\": {\"kind\": \"${KO_RUNNER}\", \"command\": ${run_command}, \"model\": \"${KO_QEMU_MODEL}\", \"oldest_cpu_command\": ${oldest_cpu_command}},
  \"checker\": \"${KO_CHECKER}\",
  \"dist\": \"${KO_DIST_DIR}\",
  \"files\": [
${entries}
  ]
}
")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ko_write_manifest)
