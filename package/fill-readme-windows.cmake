# Installs a Windows folder's README.txt, at the end of a Windows build's
# install, for what the folder then holds. A folder with every program
# gets the README the build wrote (KO_README). One that lacks some lists
# those it holds, then those it lacks with the build that makes each.
# KO_README.cmake gives each program's lines (ko_windows_readme), and
# KO_README.in the template with its two lists left open.
cmake_policy(VERSION 3.25)
include("${KO_README}.cmake")
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(about "")
set(oldest "")
set(lacks "")
foreach(name ${KO_README_NAMES})
  # A program this build makes is in the folder already.
  if(KO_README_LACKING_${name} STREQUAL "" OR EXISTS "${folder}/${KO_README_FILE_${name}}")
    string(APPEND about "${KO_README_ABOUT_${name}}")
    string(APPEND oldest "${KO_README_OLDEST_${name}}")
  else()
    string(APPEND lacks "${KO_README_LACKING_${name}}")
  endif()
endforeach()
set(readme "${folder}/README.txt")
message(STATUS "Installing: ${readme}")
# Written whole, then renamed: a build that reads it meanwhile sees one or
# the other, never a part.
if(lacks STREQUAL "")
  file(COPY_FILE "${KO_README}" "${readme}.new")
else()
  string(STRIP "${about}" KO_README_PROGRAMS)
  string(STRIP "${lacks}" lacks)
  string(APPEND KO_README_PROGRAMS "\r\n\r\nNot in this folder yet, each with the build that makes it:\r\n\r\n${lacks}")
  string(STRIP "${oldest}" KO_README_OLDEST)
  # Their line ends are read back without CR: every one is CRLF again.
  foreach(list KO_README_PROGRAMS KO_README_OLDEST)
    string(REPLACE "\r" "" ${list} "${${list}}")
    string(REPLACE "\n" "\r\n" ${list} "${${list}}")
  endforeach()
  configure_file("${KO_README}.in" "${readme}.new" @ONLY NEWLINE_STYLE CRLF)
endif()
file(RENAME "${readme}.new" "${readme}")
