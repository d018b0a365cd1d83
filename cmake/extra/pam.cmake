# PAM (Linux-PAM): the app lock checks the account password through it.
find_library(PAM_LIBRARY pam REQUIRED)
find_path(PAM_INCLUDE_DIR security/pam_appl.h REQUIRED)
target_include_directories(quillet_core PRIVATE ${PAM_INCLUDE_DIR})
target_link_libraries(quillet_core PRIVATE ${PAM_LIBRARY})
