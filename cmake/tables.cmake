# Sets VARIABLE to the file of table NAME.
# The classifier's tables ship with it in kernel-ci/.
function(table_file name variable)
  if(name MATCHES "^(outcomes|reasons|machines|conditions|errors)$")
    set(${variable} ${PROJECT_SOURCE_DIR}/kernel-ci/${name} PARENT_SCOPE)
  else()
    set(${variable} ${PROJECT_SOURCE_DIR}/tests/tables/${name} PARENT_SCOPE)
  endif()
endfunction()

# Reads one of the project's tables by name (architectures, environments,
# ...: the files of tests/tables): one row a line, blank-separated columns
# named by the comment line just above the first row, the last column
# running to the end of the line. Sets, in the caller's scope, PREFIX_rows
# to the first column of every row, and PREFIX_KEY_COLUMN to each cell, so
# that every table is read by column name.
function(read_table name prefix)
  table_file(${name} path)
  # An edit of the table configures the build again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(STRINGS ${path} lines)
  set(header "")
  set(names "")
  set(keys "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#")
      set(header "${line}")
      continue()
    endif()
    string(REGEX MATCHALL "[^ \t]+" values "${line}")
    if(NOT values)
      continue()
    endif()
    if(NOT names)
      string(REGEX REPLACE "^# *" "" header "${header}")
      string(REGEX MATCHALL "[^ \t]+" names "${header}")
    endif()
    list(LENGTH names count)
    math(EXPR last "${count} - 1")
    list(GET values 0 key)
    list(APPEND keys ${key})
    foreach(i RANGE ${last})
      list(GET names ${i} name)
      if(i EQUAL last)
        list(SUBLIST values ${i} -1 cell)
        list(JOIN cell " " cell)
      else()
        list(GET values ${i} cell)
      endif()
      set(${prefix}_${key}_${name} "${cell}" PARENT_SCOPE)
    endforeach()
  endforeach()
  set(${prefix}_rows ${keys} PARENT_SCOPE)
endfunction()
