# ko_wrap(out text indent eol): text in lines of at most 78 columns, every
# line after the first indented by `indent` columns (the first is written
# after something that wide), each line ended by eol. The READMEs of both
# systems are wrapped by it, at configure time and in scripts alike.
function(ko_wrap out text indent eol)
  string(REPEAT " " ${indent} margin)
  string(REGEX REPLACE "[ \n]+" ";" words "${text}")
  set(wrapped "")
  set(line "")
  foreach(word ${words})
    string(LENGTH "${line} ${word}" length)
    math(EXPR end "${indent} + ${length}")
    if(line STREQUAL "")
      set(line "${word}")
    elseif(end GREATER 78)
      string(APPEND wrapped "${line}${eol}${margin}")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  set(${out} "${wrapped}${line}" PARENT_SCOPE)
endfunction()
