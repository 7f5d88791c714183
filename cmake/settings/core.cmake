# The core's build settings.
# Derivation label of the key that seals the last-check-in-attempt record "LLCA": three
# capitalised seven-letter words. Keep it for every build that must read existing records.
set(ZEPHRA_LLCA_KEY_LABEL "Checkin Attempt Records" CACHE STRING "Derivation label of the LLCA record key")
target_compile_definitions(zephra PUBLIC ZEPHRA_LLCA_KEY_LABEL="${ZEPHRA_LLCA_KEY_LABEL}")
