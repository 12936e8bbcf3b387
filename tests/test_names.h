// Turns a row's description into a GoogleTest parameter name.
#ifndef MPARSE_TESTS_TEST_NAMES_H
#define MPARSE_TESTS_TEST_NAMES_H

#include <cctype>
#include <string>

inline std::string test_name(const char* what)
{
    std::string name;
    for (const char* c = what; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    }
    return name;
}

#endif  // MPARSE_TESTS_TEST_NAMES_H
