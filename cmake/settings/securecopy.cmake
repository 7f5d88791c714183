# Label of the apps' pasteboard keys for secure copy and paste: HMAC-SHA256 under the app key
# of this label followed by the bundle identifier. The management client computes the keys of
# the other managed apps with the same label, so every build that shares a clipboard with them
# must use the same value.
set(ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL "SecurePasteBoardKeying" CACHE STRING
    "Label of the secure pasteboard keys: 22 characters, four capitalised words written together")

string(LENGTH "${ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL}" _zp_spk_len)
if(NOT _zp_spk_len EQUAL 22)
  message(FATAL_ERROR "ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL must be 22 characters long, not ${_zp_spk_len}")
endif()
if(NOT ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL MATCHES "^[A-Z][a-z]+[A-Z][a-z]+[A-Z][a-z]+[A-Z][a-z]+$")
  message(FATAL_ERROR "ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL must be four capitalised words written together")
endif()

target_compile_definitions(zephra PUBLIC
  ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL="${ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL}")
