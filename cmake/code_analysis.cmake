# Static analysis while compiling, off by default (scripts/lint runs the same
# checks over a whole build directory instead):
#   -DAGENT_CLANG_TIDY=ON  clang-tidy on every C++ file, the checks in .clang-tidy
#   -DAGENT_CPPCHECK=ON    cppcheck on every C++ file
# Findings are warnings; with AGENT_WERROR they do not fail the build.
option(AGENT_CLANG_TIDY "Run clang-tidy on every C++ file as it compiles" OFF)
option(AGENT_CPPCHECK "Run cppcheck on every C++ file as it compiles" OFF)

if(AGENT_CLANG_TIDY)
  # clang-tidy 19 reads g++ 12's C++23 headers (std::expected); 14 does not.
  find_program(AGENT_CLANG_TIDY_EXE NAMES clang-tidy-19 clang-tidy REQUIRED)
  set(CMAKE_CXX_CLANG_TIDY ${AGENT_CLANG_TIDY_EXE})
endif()

if(AGENT_CPPCHECK)
  find_program(AGENT_CPPCHECK_EXE NAMES cppcheck REQUIRED)
  set(CMAKE_CXX_CPPCHECK ${AGENT_CPPCHECK_EXE} --enable=warning,performance,portability --inline-suppr
                         --quiet --suppress=missingIncludeSystem --suppress=unmatchedSuppression)
endif()
