# Key-derivation labels of the encrypted page files. Every build that must read existing secure
# files has to use the same three values, so they are settings rather than literals in code.
set(ZEPHRA_SECUREFILE_HMAC_LABEL "ZPSF-HMAC-K0001" CACHE STRING
    "Label of the secure-file HMAC key: 15 characters, three hyphen-separated groups of A-Z 0-9")
set(ZEPHRA_SECUREFILE_GCM_LABEL "ZPSF-GCM-KEY-00001" CACHE STRING
    "Label of the secure-file GCM key: 18 characters, four hyphen-separated groups of A-Z 0-9")
set(ZEPHRA_SECUREFILE_CBC_LABEL "ZPSF-CBC-KEY-00001" CACHE STRING
    "Label of the secure-file CBC key: 18 characters, four hyphen-separated groups of A-Z 0-9")

function(_zephra_check_securefile_label var length groups)
  set(value "${${var}}")
  string(LENGTH "${value}" n)
  if(NOT n EQUAL ${length})
    message(FATAL_ERROR "${var} must be ${length} characters long, not ${n}")
  endif()
  set(group "[A-Z0-9]+")
  set(re "^${group}")
  math(EXPR rest "${groups} - 1")
  foreach(i RANGE 1 ${rest})
    string(APPEND re "-${group}")
  endforeach()
  string(APPEND re "$")
  if(NOT value MATCHES "${re}")
    message(FATAL_ERROR
            "${var} must be ${groups} hyphen-separated groups of upper-case letters and digits")
  endif()
endfunction()

_zephra_check_securefile_label(ZEPHRA_SECUREFILE_HMAC_LABEL 15 3)
_zephra_check_securefile_label(ZEPHRA_SECUREFILE_GCM_LABEL 18 4)
_zephra_check_securefile_label(ZEPHRA_SECUREFILE_CBC_LABEL 18 4)
if(ZEPHRA_SECUREFILE_GCM_LABEL STREQUAL ZEPHRA_SECUREFILE_CBC_LABEL)
  message(FATAL_ERROR "ZEPHRA_SECUREFILE_GCM_LABEL and ZEPHRA_SECUREFILE_CBC_LABEL must differ")
endif()

target_compile_definitions(zephra PUBLIC
  ZEPHRA_SECUREFILE_HMAC_LABEL="${ZEPHRA_SECUREFILE_HMAC_LABEL}"
  ZEPHRA_SECUREFILE_GCM_LABEL="${ZEPHRA_SECUREFILE_GCM_LABEL}"
  ZEPHRA_SECUREFILE_CBC_LABEL="${ZEPHRA_SECUREFILE_CBC_LABEL}")
