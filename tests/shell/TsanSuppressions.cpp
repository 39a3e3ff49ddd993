// cpp-httplib comes compiled without ThreadSanitizer. Its function-local
// static patterns (std::regex, first used by whichever worker thread reads the
// first request) are reached through an inline guard check that the sanitizer
// cannot see, so their first use looks like a race between two workers. The
// servers' own code uses no std::regex, so races inside the regex machinery
// are not reported; the library's own calls into the C library are not
// checked either.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so.0.11\n"
         "race:std::__detail::_BracketMatcher\n"
         "race:std::__detail::_Executor\n"
         "race:std::__detail::_NFA\n"
         "race:std::__detail::_State\n"
         "race:std::__cxx11::basic_regex\n"
         "race:std::__cxx11::regex_traits\n";
}
