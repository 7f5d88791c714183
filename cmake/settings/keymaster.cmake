# The key master's derivation label for the passcode extension's key. The passcode extension
# derives the same key from the first-unlock key, so both must be built with the same value.
set(ZEPHRA_PASSCODE_EXTENSION_FK_LABEL "ZephraPasscodeExtensionFirstKey" CACHE STRING
    "Label of the passcode-extension key: 31 ASCII characters, capitalised words written together")

string(LENGTH "${ZEPHRA_PASSCODE_EXTENSION_FK_LABEL}" _zephra_pe_label_length)
if(NOT _zephra_pe_label_length EQUAL 31)
  message(FATAL_ERROR
          "ZEPHRA_PASSCODE_EXTENSION_FK_LABEL must be 31 characters long, not ${_zephra_pe_label_length}")
endif()
if(NOT ZEPHRA_PASSCODE_EXTENSION_FK_LABEL MATCHES "^([A-Z][a-z0-9]*)+$")
  message(FATAL_ERROR
          "ZEPHRA_PASSCODE_EXTENSION_FK_LABEL must be capitalised words of letters and digits written together")
endif()

target_compile_definitions(zephra PUBLIC
  ZEPHRA_PASSCODE_EXTENSION_FK_LABEL="${ZEPHRA_PASSCODE_EXTENSION_FK_LABEL}")
