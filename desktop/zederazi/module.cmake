# The bridge tests also run the real tapwell, so they need it built.
cmake_language(DEFER CALL add_dependencies desktop_zederazi_tests tapwell)
