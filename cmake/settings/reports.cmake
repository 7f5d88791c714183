# The derivation label of the reports store's key ("AR.plist" is sealed under the key the key
# master derives from the first-unlock key with this label). Every build that must read an
# existing reports file has to use the same value.
set(ZEPHRA_REPORTS_KEY_LABEL "Library Reports Storage" CACHE STRING
    "Label of the reports store key: 23 ASCII bytes, three capitalised words separated by single spaces")

string(LENGTH "${ZEPHRA_REPORTS_KEY_LABEL}" _zephra_rpt_label_length)
if(NOT _zephra_rpt_label_length EQUAL 23)
  message(FATAL_ERROR "ZEPHRA_REPORTS_KEY_LABEL must be 23 characters long, not ${_zephra_rpt_label_length}")
endif()
if(NOT ZEPHRA_REPORTS_KEY_LABEL MATCHES "^[A-Z][a-z]+ [A-Z][a-z]+ [A-Z][a-z]+$")
  message(FATAL_ERROR "ZEPHRA_REPORTS_KEY_LABEL must be three capitalised words separated by single spaces")
endif()

target_compile_definitions(zephra PUBLIC ZEPHRA_REPORTS_KEY_LABEL="${ZEPHRA_REPORTS_KEY_LABEL}")
