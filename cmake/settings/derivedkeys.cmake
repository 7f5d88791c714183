# The prefix of the labels from which the key master derives the host's keys
# (derivedAppKey / derivedSharedKey: HMAC-SHA256 over prefix + index). Hosts keep data under
# these keys and apps that share the shared key must derive the same ones, so every build that
# reads data keyed by an earlier derivation has to keep this value.
set(ZEPHRA_DERIVED_KEY_PREFIX "ZPHOST" CACHE STRING
    "Prefix of the host's derived-key labels: exactly 6 upper-case ASCII letters")

if(NOT ZEPHRA_DERIVED_KEY_PREFIX MATCHES "^[A-Z][A-Z][A-Z][A-Z][A-Z][A-Z]$")
  message(FATAL_ERROR
          "ZEPHRA_DERIVED_KEY_PREFIX must be exactly 6 upper-case ASCII letters, not '${ZEPHRA_DERIVED_KEY_PREFIX}'")
endif()

target_compile_definitions(zephra PUBLIC ZEPHRA_DERIVED_KEY_PREFIX="${ZEPHRA_DERIVED_KEY_PREFIX}")
