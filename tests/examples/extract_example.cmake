# The usage example a header opens with, as code: the runs of lines of its opening comment that
# begin "//   " (the comment's code, indented by three spaces), without those five characters,
# each after a #line naming the header, so the compiler points at the header's own lines.
#
#   cmake -DHEADER=<header file> -DNAME=<its path under the source root> -DOUT=<file> -P extract_example.cmake
#
# A header whose opening comment holds no such line is an error: its example was lost.
cmake_minimum_required(VERSION 3.25)
foreach(var HEADER NAME OUT)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(READ "${HEADER}" text)
# Lists split at ";", which code is full of, and not inside square brackets, which may open on
# one line and close on another: each stands in for itself as a control character.
string(ASCII 1 semicolon)
string(ASCII 2 open_bracket)
string(ASCII 3 close_bracket)
string(REPLACE ";" "${semicolon}" text "${text}")
string(REPLACE "[" "${open_bracket}" text "${text}")
string(REPLACE "]" "${close_bracket}" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(code "")
set(number 0)
set(in_block OFF)
set(opened OFF)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "^#pragma once")
    continue()
  endif()
  if(NOT line MATCHES "^//")
    if(opened)
      break()  # the opening comment ends
    endif()
    continue()
  endif()
  set(opened ON)
  # A run starts at a line of code at the example's indent; deeper lines continue it (prose
  # indented under prose is no code).
  set(starts OFF)
  if(line MATCHES "^//   [^ ]")
    set(starts ON)
  endif()
  if(starts OR (in_block AND line MATCHES "^//   "))
    if(NOT in_block)
      string(APPEND code "#line ${number} \"${NAME}\"\n")
      set(in_block ON)
    endif()
    string(SUBSTRING "${line}" 5 -1 stripped)
    string(APPEND code "${stripped}\n")
  else()
    set(in_block OFF)
  endif()
endforeach()
if(code STREQUAL "")
  message(FATAL_ERROR "${NAME} opens with no usage example (comment lines beginning \"//   \")")
endif()
string(REPLACE "${semicolon}" ";" code "${code}")
string(REPLACE "${open_bracket}" "[" code "${code}")
string(REPLACE "${close_bracket}" "]" code "${code}")
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${code}" @ONLY)
