# Every translatable text of the core, the console and the web page has its
# Russian and its English form in po/ (xgettext against both catalogs).
add_test(NAME i18n_catalogs COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/i18n/check_catalogs.py)
