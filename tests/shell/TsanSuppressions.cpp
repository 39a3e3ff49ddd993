// cpp-httplib, whose clients the tests use, comes compiled without
// ThreadSanitizer. Its function-local static patterns (std::regex) are
// reached through an inline guard check that the sanitizer cannot see, so
// their use looks like a race with the thread that built them. The
// program's own code uses no std::regex, so races inside the regex machinery
// are not reported. The concurrency tests also let one request through
// before they go concurrent, so that the library's statics are built before
// any two clients meet.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__detail::_BracketMatcher\n"
         "race:std::__detail::_Executor\n"
         "race:std::__detail::_NFA\n"
         "race:std::__detail::_State\n"
         "race:std::__cxx11::basic_regex\n"
         "race:std::__cxx11::regex_traits\n";
}
