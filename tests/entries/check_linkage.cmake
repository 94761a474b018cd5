# Fails when the program under test needs more than libc at run time. A
# program with no dynamic loader (INTERP) must need no library at all; one
# with a loader must need its C library alone (SONAME: libc.so.6 for glibc,
# libc.so for musl; tests/tables/c-libraries). With STATIC set, the program must
# be static. An executable that has a symbol table must have skip_by_default
# in it as a program-wide variable.
#
# What it takes from libc must be only the functions that its steps call.
# For this build's program that is read from its object files (OBJECTS,
# joined by "|"): what they leave undefined, less what they define, is
# exactly what the program's own code calls, static or not; a dynamic
# executable's imports are checked as well, as linked.
#
# PTRACE_TEST_PROGRAM, as for the behaviour suite, names another executable
# to check in place of PROGRAM, which has no object files here: a dynamic
# one is checked by its imports; a static one by the functions its symbol
# table holds, which must all be in this build's program (PROGRAM, itself
# checked by its objects) where that is static too. That shows a function
# that the correct program does not pull in at all (alarm, sleep, signal,
# umask, printf), not one that libc's own code pulls in anyway (glibc's
# static stdio and locale code hold malloc, strlen, getenv, isatty and
# setlocale); the build's own entry, by its objects, sees those. A stripped
# one, or one with no static program here to compare with, skips, saying
# so ("linkage: skipped: ", the entry's SKIP_REGULAR_EXPRESSION).
cmake_minimum_required(VERSION 3.25)
set(reference "")
if(DEFINED ENV{PTRACE_TEST_PROGRAM} AND NOT "$ENV{PTRACE_TEST_PROGRAM}" STREQUAL "")
  set(reference "${PROGRAM}")
  set(PROGRAM "$ENV{PTRACE_TEST_PROGRAM}")
  set(STATIC OFF)
endif()
execute_process(COMMAND readelf -d -l ${PROGRAM}
  OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf -d -l ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${headers}")
string(REGEX REPLACE "Shared library: \\[([^]]*)\\]" "\\1" needed "${needed}")
string(FIND "${headers}" "Requesting program interpreter" interp)
message(STATUS "${PROGRAM} needs: ${needed}")
if(interp EQUAL -1)
  if(needed)
    message(FATAL_ERROR "${PROGRAM} has no loader but needs: ${needed}")
  endif()
elseif(STATIC)
  message(FATAL_ERROR "${PROGRAM} is not static: it has a loader and needs ${needed}")
elseif(NOT needed STREQUAL "${SONAME}")
  message(FATAL_ERROR "${PROGRAM} must need ${SONAME} alone, not: ${needed}")
endif()

# What the program may take from libc: the functions of its steps, and what
# the toolchain's start-up and a hardened build refer to. Any other (malloc,
# getenv, fopen, isatty, setlocale, sleep, alarm, signal, umask, strlen...)
# is a call the program has no business making.
set(allowed_imports
  # the steps
  pthread_create pthread_join poll ptrace syscall fork execv waitpid puts
  setvbuf stdout perror exit __errno_location
  # the toolchain's start-up and shut-down (aarch64's start file calls
  # abort should __libc_start_main return), and stack protection
  __libc_start_main abort __cxa_finalize __gmon_start__
  _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __stack_chk_fail)

# The symbols of the symbol table `table` (.symtab or .dynsym) of `file`,
# each as TYPE:BIND:VISIBILITY:SECTION:NAME (SECTION UND for an undefined one, a
# version suffix left out); `out_found` is false where it has no such table.
function(symbols file table out out_found)
  execute_process(COMMAND readelf -s -W ${file}
    OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf -s ${file} failed")
  endif()
  string(FIND "${text}" "Symbol table '${table}'" start)
  set(found "")
  if(NOT start EQUAL -1)
    string(SUBSTRING "${text}" ${start} -1 text)
    # Up to the next table.
    string(FIND "${text}" "\nSymbol table '" end)
    if(NOT end EQUAL -1)
      string(SUBSTRING "${text}" 0 ${end} text)
    endif()
    string(REGEX MATCHALL
      "\n *[0-9]+: [0-9a-f]+ +[0-9a-fx]+ +[A-Z_]+ +[A-Z_]+ +[A-Z_]+ +[A-Z0-9]+ +[^@ \n]+"
      lines "${text}")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE
        "\n *[0-9]+: [0-9a-f]+ +[0-9a-fx]+ +([A-Z_]+) +([A-Z_]+) +([A-Z_]+) +([A-Z0-9]+) +(.+)"
        "\\1:\\2:\\3:\\4:\\5" symbol "${line}")
      list(APPEND found "${symbol}")
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
  if(start EQUAL -1)
    set(${out_found} FALSE PARENT_SCOPE)
  else()
    set(${out_found} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Fails naming `what` where `names` holds one that allowed_imports lacks.
function(only_allowed what names)
  set(unexpected "")
  foreach(name IN LISTS names)
    if(NOT name IN_LIST allowed_imports)
      list(APPEND unexpected ${name})
    endif()
  endforeach()
  list(JOIN unexpected " " unexpected)
  if(unexpected)
    message(FATAL_ERROR "${what} calls what its steps do not: ${unexpected}")
  endif()
endfunction()

# This build's program, by its objects: what they leave undefined and none
# of them defines (the linker's own _GLOBAL_OFFSET_TABLE_ aside).
string(REPLACE "|" ";" objects "${OBJECTS}")
if(NOT objects)
  message(FATAL_ERROR "no object files of the program given (OBJECTS)")
endif()
set(undefined "")
set(defined "")
foreach(object IN LISTS objects)
  symbols(${object} .symtab entries found)
  if(NOT found)
    message(FATAL_ERROR "${object} has no symbol table")
  endif()
  foreach(entry IN LISTS entries)
    string(REPLACE ":" ";" fields "${entry}")
    list(GET fields 1 bind)
    list(GET fields 3 section)
    list(GET fields 4 name)
    if(section STREQUAL "UND")
      list(APPEND undefined ${name})
    elseif(bind MATCHES "^(GLOBAL|WEAK)$")
      list(APPEND defined ${name})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES undefined)
list(REMOVE_ITEM undefined ${defined} _GLOBAL_OFFSET_TABLE_)
list(JOIN undefined " " calls)
if(reference)
  message(STATUS "this build's program (${reference}) calls: ${calls}")
  only_allowed("this build's program ${reference}" "${undefined}")
else()
  message(STATUS "${PROGRAM} calls: ${calls}")
  only_allowed("${PROGRAM}" "${undefined}")
endif()

# The names of the symbols of `entries` (as symbols() gives them) that
# match `pattern`, whose one group is the name; each once, sorted.
function(names_of entries pattern out)
  set(found "")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "${pattern}")
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# A dynamic executable's imports, as linked.
if(NOT interp EQUAL -1)
  symbols(${PROGRAM} .dynsym entries found)
  names_of("${entries}" "^[A-Z_]+:[A-Z_]+:[A-Z_]+:UND:(.+)" imports)
  only_allowed("${PROGRAM}" "${imports}")
endif()

# The functions a static executable's symbol table holds.
set(function_pattern "^I?FUNC:[A-Z_]+:[A-Z_]+:[0-9]+:(.+)")

set(skip "")
symbols(${PROGRAM} .symtab table has_symtab)
if(interp EQUAL -1 AND reference)
  # The ELF machine, and whether it is static, of the program to compare with.
  execute_process(COMMAND readelf -h -l ${reference} OUTPUT_VARIABLE own)
  execute_process(COMMAND readelf -h ${PROGRAM} OUTPUT_VARIABLE named)
  string(REGEX MATCH "Machine: +[^\n]+" own_machine "${own}")
  string(REGEX MATCH "Machine: +[^\n]+" machine "${named}")
  symbols(${reference} .symtab own_table own_has_symtab)
  if(NOT has_symtab)
    set(skip "${PROGRAM} is static and stripped: no symbol table to read the "
      "C library functions it holds from (an unstripped copy would let it)")
  elseif(own MATCHES "Requesting program interpreter" OR NOT own_has_symtab)
    set(skip "${PROGRAM} is static, and this build's program is not, or is "
      "stripped: nothing to compare its C library functions with (the linkage "
      "entry of a static build, tests/setup/configure static, would let it)")
  elseif(NOT machine STREQUAL own_machine)
    set(skip "${PROGRAM} is for another machine than this build's (${machine}, "
      "not ${own_machine}): the linkage entry of its architecture's static "
      "build would check it")
  else()
    names_of("${table}" "${function_pattern}" held)
    names_of("${own_table}" "${function_pattern}" own_held)
    list(REMOVE_ITEM held ${own_held})
    list(JOIN held " " held)
    if(held)
      message(FATAL_ERROR "${PROGRAM} holds C library functions that this "
        "build's program does not pull in: ${held}")
    endif()
    message(STATUS "${PROGRAM} holds no function that ${reference} lacks")
  endif()
endif()

if(has_symtab AND
   NOT table MATCHES "(^|;)OBJECT:(GLOBAL|LOCAL):DEFAULT:[0-9]+:skip_by_default(;|$)")
  message(FATAL_ERROR "${PROGRAM} has a symbol table but no program-wide "
    "skip_by_default in it")
endif()
if(skip)
  string(REPLACE ";" "" skip "${skip}")
  message("linkage: skipped: ${skip}")
endif()
