# The derivation label of the configuration store's key ("AC.plist" is sealed under the key the
# key master derives from the first-unlock key with this label). Every build that must read an
# existing store file has to use the same value.
set(ZEPHRA_CONFIGURATIONS_KEY_LABEL "zephra configurations store key" CACHE STRING
    "Label of the configuration store key: 31 ASCII bytes, four lower-case words separated by single spaces")

string(LENGTH "${ZEPHRA_CONFIGURATIONS_KEY_LABEL}" _zephra_cfg_label_length)
if(NOT _zephra_cfg_label_length EQUAL 31)
  message(FATAL_ERROR
          "ZEPHRA_CONFIGURATIONS_KEY_LABEL must be 31 characters long, not ${_zephra_cfg_label_length}")
endif()
if(NOT ZEPHRA_CONFIGURATIONS_KEY_LABEL MATCHES "^[a-z]+ [a-z]+ [a-z]+ [a-z]+$")
  message(FATAL_ERROR "ZEPHRA_CONFIGURATIONS_KEY_LABEL must be four lower-case words separated by single spaces")
endif()

target_compile_definitions(zephra PUBLIC ZEPHRA_CONFIGURATIONS_KEY_LABEL="${ZEPHRA_CONFIGURATIONS_KEY_LABEL}")
