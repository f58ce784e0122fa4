# The web page of serve --http in headless Chromium, against the stub site
# of tests/web (the page's contract without the tool), in a private network
# namespace. Skipped without chromium, its driver, selenium, or root. The
# page's files are the same for every architecture: host builds only.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME web_page
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/web/page_test.py ${PROJECT_BINARY_DIR}/web)
  set_tests_properties(web_page PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77 LABELS web)
  # The same page served by the tool itself: the browser, the line's far
  # end, a read-only user, a reload, Prometheus scraping it.
  add_test(NAME web_serve
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/web/serve_web_test.py ${PROJECT_BINARY_DIR}/web
            $<TARGET_FILE:tqser>)
  set_tests_properties(web_serve PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77 LABELS web)
endif()
