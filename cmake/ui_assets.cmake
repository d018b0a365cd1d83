# The web interface inside the executable: assets::serve decodes its Brotli streams.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(quillet_core PRIVATE PkgConfig::BROTLIDEC)

# The asset tests build their own small tables with real Brotli streams. Their targets are made
# by tests/CMakeLists.txt after this file, hence the deferred call.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
function(quillet_link_asset_tests)
  if(TARGET assets_serve_test)
    target_link_libraries(assets_serve_test PRIVATE PkgConfig::BROTLIENC)
  endif()
endfunction()
cmake_language(DEFER CALL quillet_link_asset_tests)
