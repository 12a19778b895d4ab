#include "trace/trace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvo {
namespace {

std::string routineName(const std::string& symbol) {
  char area[512];
  TextBuffer out{area};
  appendRoutineName(out, symbol.c_str());
  return std::string(area, out.used);
}

// The names a trace shows: the linker symbols of the program's own routines
// and of the libraries below them, and what the reader must leave alone.
TEST(RoutineName, EachFormAsTheTraceShowsIt) {
  struct Case {
    const char* symbol;
    const char* shown;
  };
  const Case kCases[] = {
      // A routine in a namespace; its parameter types are not shown.
      {"_ZN5zarvo9failFatalERKNS_7FailureEi", "zarvo::failFatal"},
      // Nested namespaces, one of them anonymous, as every file-local routine is.
      {"_ZN5zarvo12_GLOBAL__N_112handleSignalEi", "zarvo::(anonymous namespace)::handleSignal"},
      // A part of a routine that the compiler split off keeps the routine's name.
      {"_ZN5zarvo12_GLOBAL__N_111appendFrameEPvmPKciS3_.part.0", "zarvo::(anonymous namespace)::appendFrame"},
      {"_ZN5zarvo9closeFileEi.cold", "zarvo::closeFile"},
      // std:: is written "St", in a plain name and in a nested one.
      {"_ZSt9terminatev", "std::terminate"},
      {"_ZNSt6chrono3_V212system_clock3nowEv", "std::chrono::_V2::system_clock::now"},
      // A member of a const, volatile or reference-qualified object.
      {"_ZNK5zarvo3e2e7Sandbox4readERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
       "zarvo::e2e::Sandbox::read"},
      {"_ZNVK3Pin4readEv", "Pin::read"},
      {"_ZNR3Pin4takeEv", "Pin::take"},
      {"_ZNO3Pin4takeEv", "Pin::take"},
      // A routine outside any namespace.
      {"_Z3fooi", "foo"},
      {"_Z9startPassv", "startPass"},
      // Not mangled: C routines and the program's entry points, as they stand.
      {"main", "main"},
      {"__libc_start_main_impl", "__libc_start_main_impl"},
      {"write", "write"},
      {"_start", "_start"},
      {"", ""},
      {"Z3fooi", "Z3fooi"},
      // Too short to be mangled.
      {"_Z", "_Z"},
      {"_Zx", "_Zx"},
      // Forms the reader does not take apart, as they stand: a local name,
      // a nested name that begins with a substitution, one with no name in it.
      {"_ZZ4mainE5count", "_ZZ4mainE5count"},
      {"_ZNS_3fooEv", "_ZNS_3fooEv"},
      {"_ZN", "_ZN"},
      {"_ZNKE", "_ZNKE"},
      // Malformed: a length past the end of the symbol, or a length of zero.
      {"_Z3fo", "_Z3fo"},
      {"_ZN5zarvo20failFatalE", "_ZN5zarvo20failFatalE"},
      {"_ZN99999zarvoE", "_ZN99999zarvoE"},
      {"_Z0foo", "_Z0foo"},
      {"_ZN5zarvo0E", "_ZN5zarvo0E"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(routineName(c.symbol), c.shown);
  }
}

}  // namespace
}  // namespace zarvo
